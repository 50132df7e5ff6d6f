/*
 * Turns a file name pattern and a time into a name that is still free. Parse refuses a pattern
 * that could not serve as a plain file name, so Next fills in the fields without checking again.
 * Next tries one candidate after another, asks the caller's `taken` about each and creates no file
 * itself.
 */
#include "output_name.h"

#include <string>

namespace lumiscan {

namespace {

// Problem accepts exactly these fields, while Fill has a branch for each: a field added only here
// would pass the check and stay in the name unfilled.
constexpr const char* kFields[] = {"{date}", "{time}", "{n}"};

// The pattern with its fields filled, {n} by `n`.
std::string Fill(const std::string& pattern, const std::tm& t, int n) {
    char date[16], time[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &t);
    std::strftime(time, sizeof time, "%H%M%S", &t);
    std::string out;
    for (size_t i = 0; i < pattern.size();) {
        if (pattern.compare(i, 6, "{date}") == 0) {
            out += date;
            i += 6;
        } else if (pattern.compare(i, 6, "{time}") == 0) {
            out += time;
            i += 6;
        } else if (pattern.compare(i, 3, "{n}") == 0) {
            out += std::to_string(n);
            i += 3;
        } else {
            out += pattern[i++];
        }
    }
    return out;
}

bool EndsWith(const std::string& s, const std::string& end) {
    // The size test comes first because the subtraction would wrap round for a shorter string.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Why `pattern` cannot name a file of its own; empty when it can.
std::string Problem(const std::string& pattern) {
    if (pattern.empty()) return "it is empty";
    if (pattern.front() == '.') return "it starts with a dot";
    // As plain signed chars, the bytes of UTF-8 letters would be negative and count as control
    // characters.
    for (unsigned char c : pattern) {
        if (c == '/') return "it holds a '/': it names a file, not a folder";
        if (c < 0x20 || c == 0x7f) return "it holds a control character";
    }
    for (size_t at = pattern.find('{'); at != std::string::npos; at = pattern.find('{', at + 1)) {
        bool known = false;
        for (const char* field : kFields)
            if (pattern.compare(at, std::char_traits<char>::length(field), field) == 0) known = true;
        if (!known)
            return "'" + pattern.substr(at, pattern.find('}', at) - at + 1) +
                   "' is not {date}, {time} nor {n}";
    }
    return {};
}

}  // namespace

std::optional<OutputName> OutputName::Parse(const std::string& pattern, std::string* why) {
    const std::string problem = Problem(pattern);
    if (!problem.empty()) {
        if (why) *why = problem;
        return std::nullopt;
    }
    OutputName name;
    name.m_pattern = pattern;
    return name;
}

std::string OutputName::Next(std::time_t when, const std::string& ext,
                             const std::function<bool(const std::string&)>& taken) const {
    std::tm t{};
    localtime_r(&when, &t);
    const std::string dotExt = ext.empty() ? "" : "." + ext;
    std::string stem = m_pattern;
    // Taking the extension off lets the counter go before it: "scan.pdf" leads to "scan-2.pdf".
    // The comparison minds case, so "scan.PDF" becomes "scan.PDF.pdf".
    if (!dotExt.empty() && EndsWith(stem, dotExt)) stem.resize(stem.size() - dotExt.size());
    const bool counted = m_pattern.find("{n}") != std::string::npos;
    // Ends only when `taken` says no. The time was fixed before the loop, so the candidates differ
    // only in their number.
    for (int n = 1;; ++n) {
        std::string name = Fill(stem, t, n);
        if (!counted && n > 1) name += "-" + std::to_string(n);
        name += dotExt;
        if (!taken(name)) return name;
    }
}

}  // namespace lumiscan
