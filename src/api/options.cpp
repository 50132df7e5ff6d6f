/*
 * Holds a scanner's options as a table of texts and turns them into a settings record. The
 * constructor fills the table from the scanner's limits, Set admits a value only after checking it
 * against the constraint, and Build parses the texts again, checks the area as a whole and writes
 * the record. Because the table holds only defaults and checked values, the readers in between
 * report no errors. They look options up by name, so a name used in Build must be one the
 * constructor adds.
 */
#include "api/options.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <strings.h>

#include "lumikit/names.h"

namespace lumikit::api {

namespace {

constexpr double kMmPerInch = 25.4;
// Build compares against the same four spellings; a mode missing there would leave the default
// scan mode in the record.
constexpr const char* kModes = "Color|Gray|Lineart|Halftone";
// Runs in step with kToneOffsets: entry i names the option whose value goes to offset i.
constexpr const char* kTones[] = {"brightness", "contrast", "highlight", "shadow", "gamma"};
constexpr size_t kToneOffsets[] = {offsetof(ScanStruct, nBrightness), offsetof(ScanStruct, nContrast),
                                   offsetof(ScanStruct, nHighlight), offsetof(ScanStruct, nShadow),
                                   offsetof(ScanStruct, nGamma)};

// `enumerate` writes names one after another, each ended by a zero, so "A", "B" becomes "A|B". The
// zeroed buffer ends the list with an empty name. Names and zeros must fit in 1,024 bytes, as the
// function is told no size.
std::string NameList(short (*enumerate)(char*)) {
    char buf[1024] = {};
    enumerate(buf);
    std::string list;
    for (const char* p = buf; *p; p += std::strlen(p) + 1) list += (list.empty() ? "" : "|") + std::string(p);
    return list;
}

std::string Text(double v) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    // Six significant digits, the stream's default: 215.9003 reads "215.9". The limits that Set
    // checks are kept unrounded in lo and hi.
    text << v;
    return text.str();
}

// The entry of "a|b|c" that `value` names, letter case aside; empty when none does.
std::string EnumEntry(const std::string& constraint, const std::string& value) {
    // Returns the spelling of the list, so "GRAY" is stored as "Gray" and later comparisons can be
    // exact.
    std::istringstream entries(constraint);
    for (std::string entry; std::getline(entries, entry, '|');)
        if (strcasecmp(entry.c_str(), value.c_str()) == 0) return entry;
    return {};
}

// Whole text as a number, with '.' as the decimal point whatever the locale.
bool ParseNumber(const std::string& text, bool integer, double& out) {
    const char* end = text.data() + text.size();
    if (integer) {
        long v = 0;
        const auto r = std::from_chars(text.data(), end, v);
        out = double(v);
        // The whole text must be used up: "300.0" stops at the point and is refused for an int.
        return r.ec == std::errc() && r.ptr == end;
    }
    const auto r = std::from_chars(text.data(), end, out);
    // from_chars also accepts "inf" and "nan", which the last test turns away.
    return r.ec == std::errc() && r.ptr == end && std::isfinite(out);
}

// Reduces the accepted words to "yes" or "no", so Build needs to compare with "yes" alone; empty
// means none matched.
std::string BoolValue(const std::string& v) {
    for (const char* yes : {"yes", "true", "1", "on"})
        if (strcasecmp(v.c_str(), yes) == 0) return "yes";
    for (const char* no : {"no", "false", "0", "off"})
        if (strcasecmp(v.c_str(), no) == 0) return "no";
    return {};
}

}  // namespace

ScanOptions::ScanOptions(const ScannerCaps& caps) : m_limits(LimitsOf(caps)) {
    const ScanLimits& l = m_limits;
    auto add = [&](std::string name, std::string type, std::string constraint, std::string value,
                   double lo = 0, double hi = 0) {
        // `given` stays false for a default, which Extent and Build tell apart from a value that
        // was set.
        m_options.push_back({std::move(name), type, constraint, value, lo, hi});
    };
    auto range = [](double lo, double hi) { return Text(lo) + ".." + Text(hi); };
    add("mode", "enum", kModes, "Color");
    add("resolution", "int", range(l.minDpi, l.maxDpi), Text(l.opticalDpi), l.minDpi, l.maxDpi);
    add("l", "float", range(0, l.glassWidthMm), "0", 0, l.glassWidthMm);
    add("t", "float", range(0, l.glassHeightMm), "0", 0, l.glassHeightMm);
    add("x", "float", range(0.1, l.glassWidthMm), Text(l.glassWidthMm), 0.1, l.glassWidthMm);
    add("y", "float", range(0.1, l.glassHeightMm), Text(l.glassHeightMm), 0.1, l.glassHeightMm);
    for (const char* tone : kTones) add(tone, "int", "-100..100", "0", -100, 100);
    add("invert", "bool", "yes|no", "no");
    add("equalize", "bool", "yes|no", "no");
    add("filter", "enum", NameList(Enum_Filter), "None");
    add("halftone-pattern", "enum", NameList(Enum_HTPattern), "Checkerboard");
    add("threshold", "int", "0..255", "128", 0, 255);
    const std::string channels = NameList(Enum_ImgChannel);
    // The default is the first entry, or the whole list when it has no '|', since find then
    // returns npos.
    add("channel", "enum", channels, channels.substr(0, channels.find('|')));
    add("fill-dark-edge", "bool", "yes|no", "no");
    add("rgb-correction", "bool", "yes|no", "no");
    add("preview", "bool", "yes|no", "no");
}

OptionText ScanOptions::Describe(size_t index) const {
    // at() throws std::out_of_range for an index beyond the table.
    const Option& o = m_options.at(index);
    OptionText text{o.name, o.type, o.constraint, o.value};
    // An area's size not given reaches to the edge of the glass from its offset.
    if (o.name == "x" && !o.given) text.value = Text(Extent("l", "x", m_limits.glassWidthMm));
    // With t at 50 on a glass 297 mm high, y reads 247 until it is set.
    if (o.name == "y" && !o.given) text.value = Text(Extent("t", "y", m_limits.glassHeightMm));
    return text;
}

const ScanOptions::Option* ScanOptions::Find(const std::string& name) const {
    for (const Option& o : m_options)
        if (o.name == name) return &o;
    return nullptr;
}

// The name must exist, as the result of Find is not checked.
const std::string& ScanOptions::Value(const std::string& name) const { return Find(name)->value; }

double ScanOptions::Number(const std::string& name) const {
    double v = 0;
    return ParseNumber(Value(name), false, v) ? v : 0;
}

double ScanOptions::Extent(const char* offset, const char* size, double glass) const {
    const Option* o = Find(size);
    return o->given ? Number(size) : glass - Number(offset);
}

bool ScanOptions::Set(const std::string& name, const std::string& value, std::string& error) {
    // The cast is sound because Set itself is not const; it reuses the const search.
    Option* o = const_cast<Option*>(Find(name));
    if (o == nullptr) {
        error = "no option named '" + name + "'";
        return false;
    }
    std::string canonical;
    double number = 0;
    if (o->type == "enum") {
        canonical = EnumEntry(o->constraint, value);
    } else if (o->type == "bool") {
        canonical = BoolValue(value);
    } else if (ParseNumber(value, o->type == "int", number) && number >= o->lo && number <= o->hi) {
        // The text is kept as it was typed and parsed again when needed.
        canonical = value;
    }
    // Each kind of refusal ends here, because a text that parsed as a number cannot be empty.
    if (canonical.empty()) {
        error = "option " + name + ": '" + value + "' is not one of " + o->constraint;
        return false;
    }
    o->value = canonical;
    // Never cleared again: once x is set, it no longer follows l.
    o->given = true;
    return true;
}

void ScanOptions::ApplyTone(ScanStruct& s) const {
    bool any = false;
    for (size_t i = 0; i < std::size(kTones); ++i) {
        const auto v = static_cast<int16_t>(Number(kTones[i]));
        any = any || v != 0;
        // The record is packed: its arrays are copied in and out, never addressed in place.
        int16_t field[4] = {v, v, v, v};
        std::memcpy(reinterpret_cast<unsigned char*>(&s) + kToneOffsets[i], field, sizeof field);
    }
    // Adjustment is switched on as soon as one of the five values differs from 0.
    s.bToneAdjust = any;
}

bool ScanOptions::Build(ScanStruct& s, std::string& error) const {
    const double left = Number("l"), top = Number("t");
    const double width = Extent("l", "x", m_limits.glassWidthMm);
    const double height = Extent("t", "y", m_limits.glassHeightMm);
    // An offset at the very edge leaves an extent of 0 and is refused here. The 1e-9 absorbs
    // rounding when offset and extent add up to the full glass.
    if (width < 0.1 || left + width > m_limits.glassWidthMm + 1e-9 || height < 0.1 ||
        top + height > m_limits.glassHeightMm + 1e-9) {
        error = "the area (l, t, x, y) reaches beyond the glass, " + Text(m_limits.glassWidthMm) + " x " +
                Text(m_limits.glassHeightMm) + " mm";
        return false;
    }
    // Only now is the caller's record touched, so a refused area leaves it as it was.
    s = ScanStruct{};
    short status = 0;
    SS_GetDefaultScanStruct(&status, &s);
    const std::string modes[] = {"Color", "Gray", "Lineart", "Halftone"};
    // The position in the array is the mode number: "Gray" gives 1.
    for (int16_t m = 0; m < 4; ++m)
        if (modes[m] == Value("mode")) s.sh.nScanMode = m;
    s.sh.nResolution = static_cast<int16_t>(Number("resolution"));
    // Read before the fields are overwritten, as all four edges count from the default origin. The
    // record is in inches: l = 25.4 moves the left edge by 1.
    const float originX = s.sh.fLeft, originY = s.sh.fTop;
    s.sh.fLeft = static_cast<float>(originX + left / kMmPerInch);
    s.sh.fTop = static_cast<float>(originY + top / kMmPerInch);
    s.sh.fRight = static_cast<float>(originX + (left + width) / kMmPerInch);
    s.sh.fBottom = static_cast<float>(originY + (top + height) / kMmPerInch);
    // Without a choice, the channel of the default record stays.
    if (Find("channel")->given) s.sh.nImgChannel = Find_ImgChannelID(Value("channel").c_str());
    s.sh.nThreshold = static_cast<uint8_t>(Number("threshold"));
    s.bInvert = Value("invert") == "yes";
    s.bFillDarkEdge = Value("fill-dark-edge") == "yes";
    // The field has the opposite sense of the option, so "yes" stores 0.
    s.bNoRGBCorrect = Value("rgb-correction") == "yes" ? 0 : 1;
    ApplyTone(s);
    s.nFilter = Find_FilterID(Value("filter").c_str());
    s.nHTPattern = Find_HTPatternID(Value("halftone-pattern").c_str());
    // Lines top first, red-green-blue, packed.
    s.bToFile = 0;
    // Runs once the other fields are set, so that it sees the finished record.
    SS_GetSafeScanStruct(&s);
    // The repair clears equalisation, which spreads the histograms a preview learnt.
    s.bHistoEqualize = Value("equalize") == "yes";
    return true;
}

}  // namespace lumikit::api
