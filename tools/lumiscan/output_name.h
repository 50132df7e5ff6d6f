// The names of scans written into a folder (a preset's output folder, a document
// manager's consume folder): a pattern of plain text and the fields {date} (2027-01-31),
// {time} (143005) and {n} (the first number that makes the name new), with the format's
// extension added unless the pattern ends in it. A name is one file name, never a path:
// no "/", no leading ".", no control characters, so a name cannot leave its folder nor
// hide in it. A name already taken is never reused: {n} counts up, and a pattern without
// {n} gets "-2", "-3", ... before the extension.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace lumiscan {

class OutputName {
public:
    // Nullopt, with `why` saying what is wrong, for a pattern that is not as above.
    static std::optional<OutputName> Parse(const std::string& pattern, std::string* why = nullptr);

    // The first name for a scan at `when` (local time) with extension `ext` that `taken`
    // says is free.
    std::string Next(std::time_t when, const std::string& ext,
                     const std::function<bool(const std::string&)>& taken) const;

    const std::string& Pattern() const { return m_pattern; }

private:
    std::string m_pattern;
};

// The default for a folder without a name pattern.
constexpr const char* kDefaultOutputName = "scan-{date}-{time}";

}  // namespace lumiscan
