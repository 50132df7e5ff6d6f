// The file names of a batch: a pattern with exactly one integer conversion for the page
// number, as printf writes it ("page%03d.png", "%i.tiff", "scan-%-4u.pnm"), and "%%" for
// a percent sign. Anything else after a "%" is refused: a pattern that cannot number its
// pages would write every page over the last.
#pragma once

#include <optional>
#include <string>

namespace lumiscan {

class BatchPattern {
public:
    // Nullopt, with `why` saying what is wrong, when the pattern is not one of the above.
    static std::optional<BatchPattern> Parse(const std::string& pattern, std::string* why = nullptr);

    // The name of page `number`.
    std::string Name(int number) const;

private:
    std::string m_before, m_after;  // the text round the conversion, "%%" already undone
    std::string m_conversion;       // "%03d"
};

}  // namespace lumiscan
