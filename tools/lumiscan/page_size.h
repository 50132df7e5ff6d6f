// Paper sizes a scan can be given by name (--page-size A4) or as "WxH" in millimetres.
// A page lies at the glass's corner, upright: the width across the carriage, the height
// along its travel.
#pragma once

#include <optional>
#include <string>

namespace lumiscan {

struct PageSize {
    std::string name;  // as the user wrote it for a "WxH" size, else the table's spelling
    double widthMm = 0, heightMm = 0;
};

// A named size (case does not matter) or "WxH" with positive millimetres ("100x150",
// "98.5x210"). Nullopt with `why` saying what is wrong.
std::optional<PageSize> ParsePageSize(const std::string& text, std::string* why = nullptr);

// The names of the table: "A4|A5|B5|Letter|Legal|Executive|4x6|5x7".
std::string PageSizeNames();

// "210 x 297 mm", the way the messages print a size.
std::string MmText(double widthMm, double heightMm);

}  // namespace lumiscan
