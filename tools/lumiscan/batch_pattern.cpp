#include "batch_pattern.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace lumiscan {

namespace {

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The length of the conversion that starts at pattern[at] == '%': flags, a width, a
// precision, then d, i or u. Zero when it is not one.
size_t ConversionLength(const std::string& pattern, size_t at) {
    size_t i = at + 1;
    while (i < pattern.size() && std::strchr("-+ 0", pattern[i]) != nullptr) ++i;
    const size_t widthAt = i;
    while (i < pattern.size() && IsDigit(pattern[i])) ++i;
    if (i - widthAt > 3) return 0;  // a page number needs no more than 999 places
    if (i < pattern.size() && pattern[i] == '.') {
        const size_t precisionAt = ++i;
        while (i < pattern.size() && IsDigit(pattern[i])) ++i;
        if (i - precisionAt > 3) return 0;
    }
    if (i >= pattern.size() || std::strchr("diu", pattern[i]) == nullptr) return 0;
    return i + 1 - at;
}

// What follows a "%" up to its conversion letter, for a message.
std::string ConversionText(const std::string& pattern, size_t at) {
    size_t end = at + 1;
    while (end < pattern.size() && end - at < 8 &&
           std::isalpha(static_cast<unsigned char>(pattern[end])) == 0)
        ++end;
    return pattern.substr(at, end + 1 - at);
}

}  // namespace

std::optional<BatchPattern> BatchPattern::Parse(const std::string& pattern, std::string* why) {
    auto refuse = [why](const std::string& reason) -> std::optional<BatchPattern> {
        if (why) *why = reason;
        return std::nullopt;
    };
    BatchPattern result;
    std::string* text = &result.m_before;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            *text += pattern[i];
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            *text += '%';
            ++i;
            continue;
        }
        const size_t length = ConversionLength(pattern, i);
        if (length == 0)
            return refuse("'" + ConversionText(pattern, i) + "' is not a page number (%d, %i or %u)");
        if (!result.m_conversion.empty()) return refuse("it numbers the page twice");
        result.m_conversion = pattern.substr(i, length);
        text = &result.m_after;
        i += length - 1;
    }
    if (result.m_conversion.empty()) return refuse("it has no page number (%d, %i or %u)");
    return result;
}

std::string BatchPattern::Name(int number) const {
    char digits[1100];
    // Checked in Parse: one integer conversion and nothing else, so the format is safe.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(digits, sizeof digits, m_conversion.c_str(), number);
#pragma GCC diagnostic pop
    return m_before + digits + m_after;
}

}  // namespace lumiscan
