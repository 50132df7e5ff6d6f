/*
 * Maps numeric ids to fixed interface texts held in an array built at compile time. The array is
 * kept in id order, which a compile-time check enforces, and FindString relies on that order for
 * its binary search. One text depends on the language macro chosen for the build. The pointers
 * handed out refer to string literals, so they stay valid for the whole run and must not be freed
 * or written through. Nothing here changes at run time, so threads can look up texts without
 * locking.
 */
#include "string_table.h"

#include <algorithm>
#include <iterator>

namespace lumitext {
namespace {

// Several texts are lists of names separated by semicolons, which the option name functions split.
// A name's position there is its number: in "RGB;Gray;Lineart;Halftone;;" Gray is 1. Reordering or
// inserting names therefore changes the numbers callers get.
struct Entry {
    unsigned int id;
    const char* text;
};

#if defined(LUMITEXT_GERMAN)
// STR_IsGermanVersion compares the text of entry 2036 with this exact word to tell the language of
// the build, so the two must be changed together.
#define LUMITEXT_POWER_OFF "Ausschalten"
#else
#define LUMITEXT_POWER_OFF "Power Off"
#endif

// Sorted by id.
constexpr Entry kStrings[] = {
    {1001, "Ostrel Corporation"},
    {1002, "Brava DR5"},
    {1003, "Brava DR5 V2.10(32)"},
    {1004, "2.10"},
    {2001, "scanui.ini"},
    {2002, "Prebmp.bmp"},
    {2003, "QzRes32t.dll"},
    {2004, "Warming up scanner..."},
    {2005, "Creating main panel..."},
    {2006, "QzRes32g.dll"},
    {2015, "Resolution"},
    {2016, "Exposure"},
    {2017, "Brightness"},
    {2018, "Contrast"},
    {2019, "Gamma"},
    {2020, "Highlight"},
    {2021, "Shadow"},
    {2022, "Brightness"},
    {2023, "Zoom"},
    {2024, "Selection"},
    {2025, "Add Selection"},
    {2026, "Delete Selection"},
    {2027, "+1"},
    {2028, "+10"},
    {2029, "+100"},
    {2030, "+1000"},
    {2031, "-1"},
    {2032, "-10"},
    {2033, "-100"},
    {2034, "-1000"},
    {2035, "Scan Size"},
    {2036, LUMITEXT_POWER_OFF},
    {2037, "Unit"},
    {2038, "Size"},
    {2050, "Advanced Settings"},
    {2051, "Preview"},
    {2052, "Scan"},
    {2053, "Photo"},
    {2054, "Document"},
    {2055, "Magazine and Book"},
    {2056, "User Defined"},
    {2057, "Scan Mode"},
    {2058, "About"},
    {2059, "Channel"},
    {2060, "True Gray Channel"},
    {2061, "Master Channel"},
    {2062, "Red Channel"},
    {2063, "Green Channel"},
    {2064, "Blue Channel"},
    {2065, "Filter"},
    {2066, "Halftone Pattern"},
    {2067, "Invert Image"},
    {2068, "Remove Dark Edge"},
    {2069, "Deskew"},
    {2070, "Calibrate"},
    {2071, "Reset"},
    {2072, "Check scanner"},
    {2101, "Save"},
    {2102, "Cancel"},
    {2103, "OK"},
    {2104, "Delete"},
    {2105, "Load"},
    {2106, "Abort"},
    {2107, "Save as :"},
    {2108, "Save Current Setting..."},
    {2109, "Can't find %s"},
    {2110, "Character ';' can not be used as part of your setting name."},
    {2111,
     "Sorry! You have reached the maximum number allowed for saving.\n"
     "Delete some other setting(s) before saving."},
    {2112, "This item already exists.\nReplace the existing item ?"},
    {2113, "Please enter an item name before saving ."},
    {2114, "  50 dpi;  75 dpi;100 dpi;150 dpi;200 dpi;300 dpi;600 dpi;"},
    {2115, "Letter;A4;A5;B5;Business Card;Auto;"},
    {2116, "Edit..."},
    {2121, "Port Address:"},
    {2122, "Communication Mode:"},
    {2123, "Hardware Version:"},
    {2124, "This program is protected by copyright law and international treaties."},
    {2125, "Copyright (C) Korvane. All rights reserved."},
    {2126, "https://www.korvane.example/pictaro"},
    {2150, "Area"},
    {2151, "Scan Area"},
    {2152, "True Color"},
    {2153, "Gray"},
    {2154, "Line Art"},
    {2155, "Halftone"},
    {2156, "User Defined Setting:"},
    {2157, "Current Setting"},
    {2158, "On"},
    {2159, "Off"},
    {2160, "This item is not allowed to delete !"},
    {2201, "Printer port is busy !"},
    {2202, "Scanner is not found !"},
    {2203, "Insufficient memory !"},
    {2204, "Scanner error !"},
    {2205, "Fail to open file !"},
    {2206, "Fail to write file !"},
    {2207, "Unlock your scanner before click OK."},
    {3001, "Auto;ECP;SPP;SPP;EPP;;"},
    {3002, "Flat bed;Sheet feed;Handy;;"},
    {3003, "None;ADF;Slidekit;Transparancy(A5);Transparancy(A4);;"},
    {3004, "RGB;Gray;Lineart;Halftone;;"},
    {3005, "True;Red;Green;Blue;;"},
    {3006, "None;Average;Blur;Sharp;Edge Enhance;DeScreen;;"},
    {3007,
     "Checkerboard;Honeycomb;Dark Mesh;Light Mesh;Diamond;Ripple;Short Block;"
     "Tall Block;Diagonal;Needlepoint;Stripe;Speckle;;"},
};

// Equal neighbours pass this check, since neither id is less than the other. A duplicated id would
// therefore compile, and the search would return only the first of its entries.
static_assert(std::is_sorted(std::begin(kStrings), std::end(kStrings),
                             [](const Entry& a, const Entry& b) { return a.id < b.id; }),
              "the string table is looked up by binary search");

}  // namespace

const char* FindString(unsigned int id) {
    // Finds the first entry whose id is not below the key, which need not be a match: 2007 lands
    // on the entry for 2015.
    auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                               [](const Entry& e, unsigned int key) { return e.id < key; });
    // The end test must come first, because an id above 3007 yields the end position, which cannot
    // be dereferenced. The id comparison then turns gaps such as 2007 into nullptr, which
    // STR_LoadString replaces with an empty text.
    return it != std::end(kStrings) && it->id == id ? it->text : nullptr;
}

}  // namespace lumitext
