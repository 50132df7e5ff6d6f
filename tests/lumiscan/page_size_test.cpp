// Paper sizes: the table and WIDTHxHEIGHT as the user writes them, the pixels a size
// makes at a resolution (the engine's own rounding), the PDF page it gives, a size the
// glass cannot hold and the options that set the area another way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "page_size.h"
#include "tool_test_support.h"

namespace lumiscan {
namespace {

using test::Result;

TEST(PageSize, NamesAndMillimetres) {
    struct Case {
        const char* text;
        double width, height;  // mm; 0: refused
    };
    const Case cases[] = {
        {"A4", 210, 297},
        {"a5", 148, 210},
        {"B5", 176, 250},
        {"Letter", 215.9, 279.4},
        {"LEGAL", 215.9, 355.6},
        {"Executive", 184.15, 266.7},
        {"4x6", 101.6, 152.4},  // inches, not millimetres
        {"5X7", 127, 177.8},
        {"100x150", 100, 150},
        {"98.5X210.25", 98.5, 210.25},
        {"", 0, 0},
        {"A3", 0, 0},
        {"x", 0, 0},
        {"100x", 0, 0},
        {"x150", 0, 0},
        {"0x150", 0, 0},
        {"100x-150", 0, 0},
        {"100x150x2", 0, 0},
        {"1e3x150", 0, 0},
        {"100 x 150", 0, 0},
        {"1.2.3x4", 0, 0},
    };
    for (const Case& c : cases) {
        std::string why;
        const auto page = ParsePageSize(c.text, &why);
        ASSERT_EQ(page.has_value(), c.width > 0) << "'" << c.text << "'";
        if (!page) {
            EXPECT_FALSE(why.empty()) << c.text;
            continue;
        }
        EXPECT_NEAR(page->widthMm, c.width, 1e-9) << c.text;
        EXPECT_NEAR(page->heightMm, c.height, 1e-9) << c.text;
    }
}

class PageSizeTool : public test::ToolRun {};

// -n's "would scan W x H": millimetres over 25.4 times the resolution, to the nearest.
TEST_F(PageSizeTool, PixelsAtTheResolution) {
    struct Case {
        const char* size;
        int dpi, width, height;
    };
    const Case cases[] = {
        {"A4", 300, 2480, 3508},  {"A4", 100, 827, 1169},         {"Letter", 300, 2550, 3300},
        {"B5", 150, 1039, 1476},  {"Executive", 200, 1450, 2100}, {"4x6", 300, 1200, 1800},
        {"5x7", 600, 3000, 4200}, {"100x150", 300, 1181, 1772},
    };
    for (const Case& c : cases) {
        const Result r = Tool("-n --resolution " + std::to_string(c.dpi) + " --page-size " + c.size);
        int w = 0, h = 0;
        const size_t at = r.err.find("would scan ");
        if (at != std::string::npos) std::sscanf(r.err.c_str() + at, "would scan %d x %d", &w, &h);
        EXPECT_EQ(r.status, 0) << c.size << ": " << r.err;
        EXPECT_EQ(w, c.width) << c.size << " at " << c.dpi;
        EXPECT_EQ(h, c.height) << c.size << " at " << c.dpi;
    }
}

// The PDF page is the paper: A4 is 595 x 842 points, whatever the resolution's rounding.
TEST_F(PageSizeTool, A4PdfIsTheA4Page) {
    for (const char* dpi : {"100", "300"}) {
        const std::string name = Path(std::string("a4-") + dpi + ".pdf");
        const Result r = Tool(std::string("--mode Gray --resolution ") + dpi + " --page-size A4 -o " + name);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string info = test::Run("pdfinfo '" + name + "'");
        double w = 0, h = 0;
        const size_t at = info.find("Page size:");
        ASSERT_NE(at, std::string::npos) << info;
        std::sscanf(info.c_str() + at, "Page size: %lf x %lf", &w, &h);
        EXPECT_EQ(std::lround(w), 595) << dpi << " dpi: " << info;
        EXPECT_EQ(std::lround(h), 842) << dpi << " dpi: " << info;
    }
}

TEST_F(PageSizeTool, RefusedSizesAndAreas) {
    struct Case {
        const char* args;
        int status;
        std::vector<const char*> said;
    };
    const Case cases[] = {
        // The glass (from the scanner's capabilities) is 8.5 x 11.7 inches.
        {"--page-size Legal", 3, {"215.9 x 355.6 mm", "215.9 x 297.2 mm", "larger than the glass"}},
        {"--page-size 216x100", 3, {"216 x 100 mm", "215.9 x 297.2 mm"}},
        {"--page-size A3", 2, {"'A3'", "A4|A5|B5|Letter|Legal|Executive|4x6|5x7"}},
        {"--page-size 10x0", 2, {"'10x0'", "above 0"}},
        {"--page-size A4 -x 100", 2, {"--page-size and -l/-t/-x/-y"}},
        {"--page-size A4 -t 5", 2, {"--page-size and -l/-t/-x/-y"}},
        {"--page-size A4 --auto-area", 2, {"--page-size and --auto-area"}},
        {"--page-size A4 --split", 2, {"--page-size and --split"}},
    };
    for (const Case& c : cases) {
        const Result r = Tool(std::string("-n ") + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        for (const char* s : c.said) EXPECT_NE(r.err.find(s), std::string::npos) << c.args << ": " << r.err;
    }
}

}  // namespace
}  // namespace lumiscan
