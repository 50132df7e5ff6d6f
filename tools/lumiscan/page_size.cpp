#include "page_size.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

#include <strings.h>

namespace lumiscan {

namespace {

constexpr double kMmPerInch = 25.4;

struct NamedSize {
    const char* name;
    double width, height;  // millimetres
};
// ISO sizes are defined in millimetres, the North American ones (and the photo sizes)
// in inches: each is kept in its own unit so that no size is a rounded copy.
constexpr NamedSize kSizes[] = {
    {"A4", 210, 297},
    {"A5", 148, 210},
    {"B5", 176, 250},
    {"Letter", 8.5 * kMmPerInch, 11 * kMmPerInch},
    {"Legal", 8.5 * kMmPerInch, 14 * kMmPerInch},
    {"Executive", 7.25 * kMmPerInch, 10.5 * kMmPerInch},
    {"4x6", 4 * kMmPerInch, 6 * kMmPerInch},
    {"5x7", 5 * kMmPerInch, 7 * kMmPerInch},
};

// A whole positive decimal number, nothing before or after it.
std::optional<double> Millimetres(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v) || v <= 0) return std::nullopt;
    return v;
}

}  // namespace

std::string PageSizeNames() {
    std::string names;
    for (const NamedSize& s : kSizes) names += (names.empty() ? "" : "|") + std::string(s.name);
    return names;
}

std::string MmText(double widthMm, double heightMm) {
    std::ostringstream text;
    text.precision(4);
    text << widthMm << " x " << heightMm << " mm";
    return text.str();
}

std::optional<PageSize> ParsePageSize(const std::string& text, std::string* why) {
    // The photo sizes look like "WxH" but are inches: the table is asked first.
    for (const NamedSize& s : kSizes)
        if (strcasecmp(s.name, text.c_str()) == 0) return PageSize{s.name, s.width, s.height};
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos) {
        if (why) *why = "it is not a paper size's name nor WIDTHxHEIGHT in mm";
        return std::nullopt;
    }
    const auto w = Millimetres(text.substr(0, x)), h = Millimetres(text.substr(x + 1));
    if (!w || !h) {
        if (why) *why = "WIDTHxHEIGHT takes two millimetre values above 0, such as 100x150";
        return std::nullopt;
    }
    return PageSize{text, *w, *h};
}

}  // namespace lumiscan
