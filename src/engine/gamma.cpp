// Gamma tables, the gamma file and the gamma download of the scanner.
#include "engine/gamma.h"
#include "platform/message_sink.h"
#include "platform/state_dir.h"

#include "engine/calibration.h"
#include "engine/lm9831.h"
#include "platform/instance.h"
#include "platform/staged_file.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace lumikit::engine {

void IdentityGamma(uint8_t* table) {
    for (int i = 0; i < kGammaEntries; ++i) table[i] = static_cast<uint8_t>(i / 16);
}

void CalcGammaCurve(uint8_t* table, int16_t bits, int16_t gamma, int16_t linearToe) {
    if (bits < 0) bits = 0;
    if (bits > 12) bits = 12;
    const int n = 1 << bits;
    if (gamma == 0) {
        const int divisor = bits > 8 ? 1 << (bits - 8) : 1;
        for (int i = 0; i < n; ++i) table[i] = static_cast<uint8_t>(i / divisor);
        return;
    }
    const double g = gamma > 0 ? 1.0 + 0.1 * gamma : 1.0 / (1.0 - 0.1 * gamma);
    const double t = linearToe * 0.00392156862745098;
    const double t0 = t > 0 ? t : 0.0;
    // The toe meets the curve where it ends; with no toe the slope is 0/0 and only the
    // sample 0 uses it, which the NaN check below turns into black.
    const double slope = std::pow(t0, 1.0 / g) / t;
    for (int i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / n;
        const double y = x <= t ? x * slope : std::pow(x, 1.0 / g);
        uint8_t v;
        if (!(y > 0)) {
            v = 0;
        } else if (y > 1) {
            v = 255;
        } else {
            v = static_cast<uint8_t>(static_cast<int>(y * 255));
        }
        table[i] = v;
    }
}

void LinearGamma(uint8_t* table, double offset, double gain) {
    for (int i = 0; i < kGammaEntries; ++i) {
        const double v = (i * 0.0625 - offset) * gain;
        // Compared in double first, so an absurd gain cannot overflow the conversion.
        if (!(v > 0)) {
            table[i] = 0;
        } else if (v >= 255) {
            table[i] = 255;
        } else {
            table[i] = static_cast<uint8_t>(static_cast<int>(v));
        }
    }
}

void ThresholdGamma(uint8_t* table, const uint8_t* stored, uint8_t threshold) {
    for (int i = 0; i < kGammaEntries; ++i) table[i] = stored[i] >= threshold ? 0xFF : 0x00;
}

GammaDownloadCache& GammaCache() {
    static GammaDownloadCache cache;
    return platform::InstanceLocal(cache);
}

std::string GammaFilePath(const char* iniPath, const char* modelKey) {
    std::string ini = iniPath ? iniPath : "";
    std::string dir;
    const auto slash = ini.rfind('/');
    if (slash != std::string::npos) {
        dir = ini.substr(0, slash + 1);
    } else {
        dir = ini.substr(0, 2);
    }
    return dir + (modelKey ? modelKey : "") + ".gam";
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// One "%i" conversion: white space, an optional sign, then a decimal, 0x-hexadecimal or
// 0-octal number. Values beyond the 64-bit range saturate and the result keeps the low
// 32 bits, as the C library's conversion into an int does; nothing here can overflow.
bool ScanInt(const char*& p, int32_t& out) {
    const char* s = p;
    while (IsSpace(*s)) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        ++s;
    }
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && DigitValue(s[2]) < 16) {
        base = 16;
        s += 2;
    } else if (s[0] == '0') {
        base = 8;
    }
    if (DigitValue(*s) >= base) return false;
    uint64_t magnitude = 0;
    bool saturated = false;
    for (; DigitValue(*s) < base; ++s) {
        const uint64_t digit = static_cast<uint64_t>(DigitValue(*s));
        if (magnitude > (UINT64_MAX - digit) / static_cast<uint64_t>(base)) {
            saturated = true;
        } else {
            magnitude = magnitude * static_cast<uint64_t>(base) + digit;
        }
    }
    int64_t value;
    if (negative) {
        value = (saturated || magnitude > static_cast<uint64_t>(INT64_MAX) + 1)
                    ? INT64_MIN
                    : static_cast<int64_t>(0 - magnitude);
    } else {
        value = (saturated || magnitude > static_cast<uint64_t>(INT64_MAX)) ? INT64_MAX
                                                                            : static_cast<int64_t>(magnitude);
    }
    out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
    p = s;
    return true;
}

}  // namespace

bool ParseGammaLine(const char* piece, uint8_t* red, uint8_t* green, uint8_t* blue) {
    const char* p = piece;
    while (*p != '\0' && *p != '\n' && IsSpace(*p)) ++p;
    if (*p == '\0' || *p == '\n' || *p == ';') return false;
    int32_t v[4];
    for (auto& x : v) {
        if (!ScanInt(p, x)) return false;
    }
    if (v[0] < 0 || v[0] >= kGammaEntries) return false;
    red[v[0]] = static_cast<uint8_t>(v[1]);
    green[v[0]] = static_cast<uint8_t>(v[2]);
    blue[v[0]] = static_cast<uint8_t>(v[3]);
    return v[0] == kGammaEntries - 1;
}

void ReadGammaStream(std::FILE* in, uint8_t* red, uint8_t* green, uint8_t* blue) {
    std::memset(red, 0, kGammaEntries);
    std::memset(green, 0, kGammaEntries);
    std::memset(blue, 0, kGammaEntries);
    char piece[80];
    while (std::fgets(piece, sizeof piece, in) != nullptr) {
        if (ParseGammaLine(piece, red, green, blue)) break;
    }
}

bool ReadGammaFileTables(const char* path, uint8_t* red, uint8_t* green, uint8_t* blue) {
    std::FILE* in = std::fopen(path, "r");
    if (in == nullptr) return false;
    ReadGammaStream(in, red, green, blue);
    std::fclose(in);
    return true;
}

namespace {

std::string GammaFileText(const uint8_t* red, const uint8_t* green, const uint8_t* blue) {
    std::string text = ";Gamma Data (idx, red, green, blue)\n";
    text.reserve(text.size() + kGammaEntries * 17);
    char line[32];
    for (int i = 0; i < kGammaEntries; ++i) {
        const int n = std::snprintf(line, sizeof line, "%i\t%i\t%i\t%i\n", i, red[i], green[i], blue[i]);
        text.append(line, static_cast<size_t>(n));
    }
    return text;
}

}  // namespace

bool WriteGammaFileTables(const char* path, const uint8_t* red, const uint8_t* green, const uint8_t* blue) {
    // Replaced whole, never written in place: an interrupted write must not leave a half
    // file that would later be read as a mostly black curve.
    return path != nullptr && platform::ReplaceFileAtomically(path, GammaFileText(red, green, blue));
}

// ---- the device object's gamma operations ----

int CLM9831::ReadGammaFile(const char* path) {
    return ReadGammaFileTables(path, m_GammaTable[0], m_GammaTable[1], m_GammaTable[2]) ? 1 : 0;
}

int CLM9831::WriteGammaFile(const char* path) {
    return WriteGammaFileTables(path, m_GammaTable[0], m_GammaTable[1], m_GammaTable[2]) ? 1 : 0;
}

int CLM9831::InitGammaTables() {
    for (auto& table : m_GammaTable) IdentityGamma(table);
    // A new connection may face a scanner that was switched off or replugged since the
    // last download: its gamma memory can no longer be assumed to hold anything.
    GammaCache() = GammaDownloadCache{};
    // The shipped file (or its copy in the state folder) is read; what the engine writes
    // goes to the state folder, never into the shipped data.
    const std::string path = GammaFilePath(m_sIniFile.c_str(), m_Caps.szModelKey);
    const std::string readPath = platform::StateReadPath(path);
    const int16_t mode = static_cast<int16_t>(SettingInt("Calibration", "GammaFile_On", 1));
    if (mode == 0) return 1;
    if (mode == 1) {
        if (ReadGammaFile(readPath.c_str())) return UsableGammaFile(readPath);
        const std::string writePath = platform::StateWritePath(path);
        return !writePath.empty() && WriteGammaFile(writePath.c_str());
    }
    static const char* const kGammaKeys[3] = {"RGamma", "GGamma", "BGamma"};
    static const char* const kToeKeys[3] = {"RBkLinear", "GBkLinear", "BBkLinear"};
    for (int c = 0; c < 3; ++c) {
        const auto gamma = static_cast<int16_t>(SettingInt("Calibration", kGammaKeys[c], 0));
        const auto toe = static_cast<int16_t>(SettingInt("Calibration", kToeKeys[c], 20));
        CalcGammaCurve(m_GammaTable[c], 12, gamma, toe);
    }
    const std::string writePath = platform::StateWritePath(path);
    if (!writePath.empty())
        WriteGammaFile(writePath.c_str());  // only a copy to edit; the tables are in place
    return 1;
}

// A file read whole whose curves never reach their top entry (empty, damaged, cut
// short) would turn every scan black: the identity stays, and the user is told.
int CLM9831::UsableGammaFile(const std::string& path) {
    bool usable = true;
    for (const auto& table : m_GammaTable) usable = usable && table[kGammaEntries - 1] != 0;
    if (usable) return 1;
    for (auto& table : m_GammaTable) IdentityGamma(table);
    platform::ShowMessage(
        "the gamma file " + path +
        " holds no complete gamma curve (it is empty, damaged or cut short); the linear curve "
        "is used. Next: remove the file, and the next connection writes it anew");
    return 0;
}

int CLM9831::SetGammaTable(const uint8_t* red, const uint8_t* green, const uint8_t* blue) {
    if (red == nullptr || green == nullptr || blue == nullptr) return 0;
    std::memcpy(m_GammaTable[0], red, kGammaEntries);
    std::memcpy(m_GammaTable[1], green, kGammaEntries);
    std::memcpy(m_GammaTable[2], blue, kGammaEntries);
    // What the chip holds of the stored tables (as they are, or as line-art thresholds) is
    // not what they are now: the next download of them must not be skipped.
    GammaDownloadCache& cache = GammaCache();
    if (cache.kind == GammaDownloadCache::kStored || cache.kind == GammaDownloadCache::kThreshold)
        cache.kind = GammaDownloadCache::kNone;
    return 1;
}

int CLM9831::DownLoadGamma(const uint8_t* table, int size) {
    if (table == nullptr) return 0;
    if (static_cast<int16_t>(size) / 3 != kGammaEntries) return 0;
    return SetGammaTable(table, table + kGammaEntries, table + 2 * kGammaEntries);
}

int CLM9831::SendGammaTables(int colorMode, uint8_t threshold, int kind, double offsetR, double offsetG,
                             double offsetB, double gain) {
    GammaDownloadCache& cache = GammaCache();
    uint8_t tables[3][kGammaEntries];
    GammaDownloadCache request;
    if (kind == 3) {
        if (colorMode == 2) {
            if (cache.kind == GammaDownloadCache::kThreshold) return 1;
            for (int c = 0; c < 3; ++c) ThresholdGamma(tables[c], m_GammaTable[c], threshold);
            request.kind = GammaDownloadCache::kThreshold;
        } else {
            if (cache.kind == GammaDownloadCache::kStored) return 1;
            std::memcpy(tables, m_GammaTable, sizeof tables);
            request.kind = GammaDownloadCache::kStored;
        }
        request.offset[0] = cache.offset[0];
        request.offset[1] = cache.offset[1];
        request.offset[2] = cache.offset[2];
        request.gain = cache.gain;
    } else {
        const double offsets[3] = {offsetR, offsetG, offsetB};
        if (cache.kind == GammaDownloadCache::kLinear && cache.offset[0] == offsetR &&
            cache.offset[1] == offsetG && cache.offset[2] == offsetB && cache.gain == gain) {
            return 1;
        }
        for (int c = 0; c < 3; ++c) LinearGamma(tables[c], offsets[c], gain);
        request.kind = GammaDownloadCache::kLinear;
        for (int c = 0; c < 3; ++c) request.offset[c] = offsets[c];
        request.gain = gain;
    }
    for (int c = 0; c < 3; ++c) {
        if (!WriteChipMemory(kGammaMemory, c, tables[c], kGammaEntries)) {
            // Part of the memory may hold the new tables now; nothing about it is known.
            cache.kind = GammaDownloadCache::kNone;
            return 0;
        }
    }
    cache = request;
    return 1;
}

}  // namespace lumikit::engine
