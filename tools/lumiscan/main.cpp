// lumiscan: the command-line scanning tool.
//
//   lumiscan [--virtual] caps                     show the scanner's capability record
//   lumiscan [--virtual] scan [options]           scan an area to a BMP or PNM file
//   lumiscan bmp-roundtrip FILE                   write a test image with CDib and read it back
//
// The scan goes through the hardware interface: take the scanner port, connect,
// repair the requested area, calibrate and start (SH_ScanInit), read blocks
// (SH_Scan), stop (SH_ScanEnd), release the port. Lines arrive top first with
// colour bytes blue, green, red; the writers turn that into each file format.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <strings.h>

#include "lumikit/lumikit.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: lumiscan [--virtual] caps\n"
                 "       lumiscan [--virtual] scan [--mode color|gray|lineart] [--resolution DPI]\n"
                 "                [--area LEFT,TOP,RIGHT,BOTTOM] (inches) [--channel 0-3]\n"
                 "                [--threshold 0-255] [--output FILE.bmp|FILE.pnm]\n"
                 "       lumiscan bmp-roundtrip FILE\n"
                 "--virtual scans with the virtual scanner instead of USB hardware.\n");
    return 2;
}

struct ScanOptions {
    int mode = 0;  // 0 colour, 1 grey, 2 line art
    int resolution = 0;
    bool haveArea = false;
    float area[4] = {0, 0, 0, 0};
    int channel = -1;
    int threshold = -1;
    std::string output = "scan.bmp";
};

bool ParseInt(const char* text, int lo, int hi, int& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

bool ParseArea(const char* text, float area[4]) {
    return std::sscanf(text, "%f,%f,%f,%f", &area[0], &area[1], &area[2], &area[3]) == 4 &&
           area[0] < area[2] && area[1] < area[3];
}

bool ParseScanOptions(int argc, char** argv, int first, ScanOptions& o) {
    for (int i = first; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (v == nullptr) return false;
        if (std::strcmp(a, "--mode") == 0) {
            if (std::strcmp(v, "color") == 0 || std::strcmp(v, "colour") == 0) o.mode = 0;
            else if (std::strcmp(v, "gray") == 0 || std::strcmp(v, "grey") == 0) o.mode = 1;
            else if (std::strcmp(v, "lineart") == 0) o.mode = 2;
            else return false;
        } else if (std::strcmp(a, "--resolution") == 0) {
            if (!ParseInt(v, 1, 9600, o.resolution)) return false;
        } else if (std::strcmp(a, "--area") == 0) {
            if (!ParseArea(v, o.area)) return false;
            o.haveArea = true;
        } else if (std::strcmp(a, "--channel") == 0) {
            if (!ParseInt(v, 0, 3, o.channel)) return false;
        } else if (std::strcmp(a, "--threshold") == 0) {
            if (!ParseInt(v, 0, 255, o.threshold)) return false;
        } else if (std::strcmp(a, "--output") == 0) {
            o.output = v;
        } else {
            return false;
        }
        ++i;
    }
    return true;
}

bool EndsWith(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// Where the delivered lines go: a BMP through CDib (written top block first from the
// end of the pixel data backwards), or a binary PNM written front to back.
class ImageWriter {
public:
    virtual ~ImageWriter() = default;
    virtual bool Begin(const BITMAPINFOHEADER& info, long lineBytes) = 0;
    // `lines` lines of `lineBytes` bytes each, top line first.
    virtual bool Write(const unsigned char* lines, long count) = 0;
    virtual bool End() = 0;
};

class BmpWriter final : public ImageWriter {
public:
    explicit BmpWriter(std::string path) : m_path(std::move(path)) {}
    bool Begin(const BITMAPINFOHEADER& info, long lineBytes) override {
        BITMAPINFOHEADER header = info;
        if (!m_dib.NewBmp(&header)) return false;
        m_lineBytes = lineBytes;
        if (!m_file.Open(m_path.c_str(), CFile::modeCreate | CFile::modeReadWrite)) return false;
        return m_dib.WriteBmpHead(m_file) && m_dib.LineMoveHome(m_file);
    }
    bool Write(const unsigned char* lines, long count) override {
        if (m_dib.GetBufNLine() < count && !m_dib.AllocBuffer(count)) return false;
        // The file keeps the bottom line first: the block goes into the buffer upside down.
        long stride = m_dib.GetLineByte();
        unsigned char* buf = m_dib.GetImgBuf();
        long copy = std::min(stride, m_lineBytes);
        for (long k = 0; k < count; ++k)
            std::memcpy(buf + (count - 1 - k) * stride, lines + k * m_lineBytes, copy);
        return m_dib.WriteLine(m_file, count) == count;
    }
    bool End() override {
        bool ok = m_file.Flush() && !m_file.HasError();
        m_file.Close();
        return ok;
    }

private:
    std::string m_path;
    CDib m_dib;
    CFile m_file;
    long m_lineBytes = 0;
};

class PnmWriter final : public ImageWriter {
public:
    explicit PnmWriter(std::string path) : m_path(std::move(path)) {}
    ~PnmWriter() override {
        if (m_out) std::fclose(m_out);
    }
    bool Begin(const BITMAPINFOHEADER& info, long lineBytes) override {
        m_width = info.biWidth;
        m_bits = info.biBitCount;
        m_lineBytes = lineBytes;
        const char* magic = m_bits == 24 ? "P6" : m_bits == 8 ? "P5" : m_bits == 1 ? "P4" : nullptr;
        if (magic == nullptr) return false;
        m_out = std::fopen(m_path.c_str(), "wb");
        if (m_out == nullptr) return false;
        std::fprintf(m_out, "%s\n%ld %ld\n", magic, m_width, static_cast<long>(info.biHeight));
        if (m_bits != 1) std::fprintf(m_out, "255\n");
        m_row.resize(static_cast<size_t>(m_width) * 3 + 8);
        return !std::ferror(m_out);
    }
    bool Write(const unsigned char* lines, long count) override {
        for (long k = 0; k < count; ++k) {
            const unsigned char* src = lines + k * m_lineBytes;
            size_t bytes;
            if (m_bits == 24) {  // blue, green, red -> red, green, blue
                for (long x = 0; x < m_width; ++x) {
                    m_row[3 * x] = src[3 * x + 2];
                    m_row[3 * x + 1] = src[3 * x + 1];
                    m_row[3 * x + 2] = src[3 * x];
                }
                bytes = static_cast<size_t>(m_width) * 3;
            } else if (m_bits == 8) {
                std::memcpy(m_row.data(), src, static_cast<size_t>(m_width));
                bytes = static_cast<size_t>(m_width);
            } else {  // PBM counts 1 as black; the scan's set bit is white
                bytes = static_cast<size_t>((m_width + 7) / 8);
                for (size_t i = 0; i < bytes; ++i) m_row[i] = static_cast<unsigned char>(~src[i]);
            }
            if (std::fwrite(m_row.data(), 1, bytes, m_out) != bytes) return false;
        }
        return true;
    }
    bool End() override {
        bool ok = std::fflush(m_out) == 0 && !std::ferror(m_out);
        ok = std::fclose(m_out) == 0 && ok;
        m_out = nullptr;
        return ok;
    }

private:
    std::string m_path;
    FILE* m_out = nullptr;
    long m_width = 0, m_lineBytes = 0;
    int m_bits = 0;
    std::vector<unsigned char> m_row;
};

// Holds the scanner port for the life of a command.
class ScannerPort {
public:
    bool Take() {
        m_token = SH_GetScanPort(2000);
        return m_token != 0;
    }
    ~ScannerPort() {
        if (m_token != 0) SH_ReleaseScanPort(m_token);
    }

private:
    int m_token = 0;
};

bool Connect(ScannerPort& port) {
    if (!port.Take()) {
        std::fprintf(stderr, "lumiscan: no scanner found, or it is in use by another program\n");
        return false;
    }
    return true;
}

int ShowCaps() {
    ScannerPort port;
    if (!Connect(port)) return 1;
    const ScannerCaps* caps = SH_GetCaps();
    if (caps == nullptr) return 1;
    std::printf("model key:          %s (model number %d)\n", caps->szModelKey, SH_GetModelID());
    std::printf("settings file:      %s\n", caps->szIniFile);
    std::printf("chip:               %s\n", caps->szChipName);
    std::printf("optical resolution: %d dpi (motor %d steps/inch)\n", caps->nXResolutions[0],
                caps->nYResolutions[0]);
    std::printf("scan resolutions:   %d to %d dpi in steps of %d\n", caps->nScanDPImin,
                caps->nScanDPImax, caps->nScanDPIinc);
    double dpi = caps->nXResolutions[0] > 0 ? caps->nXResolutions[0] : 1;
    std::printf("scan window:        %.2f,%.2f to %.2f,%.2f inches\n", caps->nWindowLeft[0] / dpi,
                caps->nWindowTop[0] / dpi, caps->nWindowRight[0] / dpi, caps->nWindowBottom[0] / dpi);
    std::printf("true grey channel:  %s\n", caps->bTrueGray ? "yes" : "no");
    std::printf("scanner memory:     %d KB\n", caps->nRamSize);
    return 0;
}

int Scan(const ScanOptions& o) {
    ScannerPort port;
    if (!Connect(port)) return 1;

    SHScanParam param{};
    short status = 0;
    if (!SH_GetDefaultScanParam(&status, &param)) return 1;
    param.nScanMode = static_cast<int16_t>(o.mode);
    if (o.resolution > 0) param.nResolution = static_cast<int16_t>(o.resolution);
    if (o.channel >= 0) param.nImgChannel = static_cast<int16_t>(o.channel);
    if (o.threshold >= 0) param.nThreshold = static_cast<uint8_t>(o.threshold);
    if (o.haveArea) {
        param.fLeft = o.area[0];
        param.fTop = o.area[1];
        param.fRight = o.area[2];
        param.fBottom = o.area[3];
    }
    param.bWordAlign = 0;  // the writers take the lines as delivered
    SH_GetSafeScanParam(&param);

    BITMAPINFOHEADER info{};
    int lineBytes = 0, started = 0;
    std::fprintf(stderr, "lumiscan: calibrating...\n");
    if (!SH_ScanInit(&param, &info, &lineBytes, &started) || lineBytes <= 0 || info.biHeight <= 0) {
        std::fprintf(stderr, "lumiscan: the scanner could not start the scan\n");
        SH_ScanEnd();
        return 1;
    }
    const long height = info.biHeight;
    std::fprintf(stderr, "lumiscan: scanning %ldx%ld pixels, %d bits, at %d dpi\n",
                 static_cast<long>(info.biWidth), height, info.biBitCount, param.nResolution);

    ImageWriter* writer;
    BmpWriter bmp(o.output);
    PnmWriter pnm(o.output);
    writer = EndsWith(o.output, ".bmp") ? static_cast<ImageWriter*>(&bmp) : &pnm;
    if (!writer->Begin(info, lineBytes)) {
        std::fprintf(stderr, "lumiscan: cannot write %s\n", o.output.c_str());
        SH_ScanEnd();
        return 1;
    }

    const long blockLines = std::max(1L, std::min(height, (1L << 20) / lineBytes));
    std::vector<unsigned char> block(static_cast<size_t>(blockLines) * lineBytes);
    long done = 0;
    int lastPercent = -1;
    while (done < height) {
        int want = static_cast<int>(std::min(blockLines, height - done));
        int got = SH_Scan(block.data(), want);
        if (got <= 0) break;
        if (!writer->Write(block.data(), got)) {
            std::fprintf(stderr, "lumiscan: writing %s failed\n", o.output.c_str());
            SH_ScanEnd();
            return 1;
        }
        done += got;
        int percent = static_cast<int>(done * 100 / height);
        if (percent / 10 != lastPercent / 10) std::fprintf(stderr, "lumiscan: %d%%\n", percent);
        lastPercent = percent;
    }
    SH_ScanEnd();
    bool closed = writer->End();
    if (done < height) {
        std::fprintf(stderr, "lumiscan: the scan stopped after %ld of %ld lines\n", done, height);
        return 1;
    }
    if (!closed) {
        std::fprintf(stderr, "lumiscan: writing %s failed\n", o.output.c_str());
        return 1;
    }
    std::printf("%s: %ldx%ld, %d bits\n", o.output.c_str(), static_cast<long>(info.biWidth), height,
                info.biBitCount);
    return 0;
}

// Writes a small colour ramp with CDib, reads the file back and checks every byte.
int BmpRoundTrip(const char* path) {
    CDib out;
    const long width = 256, height = 64;
    if (!out.NewPixelBmp(24, height, width, 300, 300, nullptr) || !out.AllocBuffer(height)) return 1;
    unsigned char* pixels = out.GetImgBuf();
    for (long y = 0; y < height; ++y)
        for (long x = 0; x < width; ++x) {
            unsigned char* p = pixels + y * out.GetLineByte() + 3 * x;
            p[0] = static_cast<unsigned char>(x);
            p[1] = static_cast<unsigned char>(y * 4);
            p[2] = static_cast<unsigned char>(255 - x);
        }
    CFile file;
    if (!file.Open(path, CFile::modeCreate | CFile::modeReadWrite)) {
        std::fprintf(stderr, "lumiscan: cannot create %s\n", path);
        return 1;
    }
    out.WriteBmp(file);
    CDib in;
    if (!in.ReadBmp(file) || in.GetWidth() != width || in.GetHeight() != height ||
        std::memcmp(in.GetImgBuf(), pixels, out.GetBufSize()) != 0) {
        std::fprintf(stderr, "lumiscan: %s did not read back as written\n", path);
        return 1;
    }
    std::printf("%s: %ldx%ld 24-bit BMP written and read back identically\n", path, width, height);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "--virtual") == 0) {
        // Chosen before the library lists any device.
        setenv("LUMIKIT_DEVICE", "virtual", 1);
        ++i;
    }
    if (i >= argc) return Usage();
    const char* command = argv[i++];
    if (std::strcmp(command, "bmp-roundtrip") == 0 && i + 1 == argc) return BmpRoundTrip(argv[i]);
    if (std::strcmp(command, "caps") == 0 && i == argc) return ShowCaps();
    if (std::strcmp(command, "scan") == 0) {
        ScanOptions options;
        if (!ParseScanOptions(argc, argv, i, options)) return Usage();
        return Scan(options);
    }
    return Usage();
}
