// Option name tables: the lists, name lookups and number lookups.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lumikit/names.h"

namespace {

// Splits a list of NUL-terminated names that ends with an empty one: "RGB\0Gray\0\0" gives two
// names. Without that closing empty string the walk would run past the list.
std::vector<std::string> Names(const char* buf) {
    std::vector<std::string> names;
    for (const char* p = buf; *p != '\0'; p += std::strlen(p) + 1) names.emplace_back(p);
    return names;
}

// One option family: its three functions and the names expected from them, in ID order, so that a
// name's position is its ID.
struct Option {
    short (*enumerate)(char*);
    short (*findID)(const char*);
    void (*findName)(short, char*);
    std::vector<std::string> names;
    // What enumerate returns for a null buffer. This differs by family: Filter and HTPattern
    // return their name count, 6 and 12, the others -1.
    short nullResult;
};

}  // namespace

TEST(Names, EveryListWithItsLookups) {
    const Option options[] = {
        {Enum_CommMode, Find_CommModeID, Find_CommModeName, {"Auto", "ECP", "SPP", "SPP", "EPP"}, -1},
        {Enum_ScannerType, Find_ScannerTypeID, Find_ScannerTypeName, {"Flat bed", "Sheet feed", "Handy"}, -1},
        {Enum_Attachment,
         Find_AttachmentID,
         Find_AttachmentName,
         {"None", "ADF", "Slidekit", "Transparancy(A5)", "Transparancy(A4)"},
         -1},
        {Enum_ScanMode, Find_ScanModeID, Find_ScanModeName, {"RGB", "Gray", "Lineart", "Halftone"}, -1},
        {Enum_ScanQuality,
         Find_ScanQualityID,
         Find_ScanQualityName,
         {"None", "Lossless(Q0)", "Lossy Q1", "Lossy Q2", "Lossy Q3", "Lossy Q4", "Q5", "Q6", "Q7"},
         -1},
        {Enum_ImgChannel, Find_ImgChannelID, Find_ImgChannelName, {"True", "Red", "Green", "Blue"}, -1},
        {Enum_Filter,
         Find_FilterID,
         Find_FilterName,
         {"None", "Average", "Blur", "Sharp", "Edge Enhance", "DeScreen"},
         6},
        {Enum_HTPattern,
         Find_HTPatternID,
         Find_HTPatternName,
         {"Checkerboard", "Honeycomb", "Dark Mesh", "Light Mesh", "Diamond", "Ripple", "Short Block",
          "Tall Block", "Diagonal", "Needlepoint", "Stripe", "Speckle"},
         12},
    };
    for (const Option& o : options) {
        const std::string first = o.names.front();
        EXPECT_EQ(o.enumerate(nullptr), o.nullResult) << first;
        char buf[512];
        // Filled with non-zero bytes so that the terminators found by Names must have been written
        // by enumerate.
        std::memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(o.enumerate(buf), static_cast<short>(o.names.size())) << first;
        EXPECT_EQ(Names(buf), o.names) << first;

        for (size_t i = 0; i < o.names.size(); ++i) {
            // The first of equal names wins (connection mode lists SPP twice).
            size_t firstEqual = 0;
            while (o.names[firstEqual] != o.names[i]) ++firstEqual;
            // For CommMode, "SPP" stands at 2 and 3, and looking it up gives 2 both times. The
            // other direction still works for each number: ID 3 gives "SPP".
            EXPECT_EQ(o.findID(o.names[i].c_str()), static_cast<short>(firstEqual)) << o.names[i];
            char name[64] = "garbage";
            o.findName(static_cast<short>(i), name);
            EXPECT_EQ(std::string(name), o.names[i]);
        }
        EXPECT_EQ(o.findID("not an option"), -1) << first;
        EXPECT_EQ(o.findID(""), -1) << first;
        char name[64] = "garbage";
        // The first number past the end has to empty the buffer, not leave "garbage" in it.
        o.findName(static_cast<short>(o.names.size()), name);
        EXPECT_STREQ(name, "") << first;
        // A negative number gives the first name, unlike one that is too large.
        o.findName(-3, name);
        EXPECT_EQ(std::string(name), first);
    }
}

// Case is ignored, but blanks and letters must match the table exactly, including its spelling
// "Transparancy".
TEST(Names, LookupsIgnoreCaseButNotSpelling) {
    EXPECT_EQ(Find_ScanModeID("lineart"), 2);
    EXPECT_EQ(Find_ScanModeID("LINE ART"), -1);
    EXPECT_EQ(Find_AttachmentID("transparancy(a4)"), 4);
    EXPECT_EQ(Find_AttachmentID("Transparency(A4)"), -1);
    EXPECT_EQ(Find_FilterID("descreen"), 5);
    EXPECT_EQ(Find_HTPatternID("light mesh"), 3);
    // A null name is answered like an unknown one.
    EXPECT_EQ(Find_ScanModeID(nullptr), -1);
    char name[64];
    Find_ScanModeName(9, name);
    EXPECT_STREQ(name, "");
    // 8 is the last valid ID of the nine quality names.
    Find_ScanQualityName(8, name);
    EXPECT_STREQ(name, "Q7");
}
