// lumiscan --ocr: a page of text set with a known layout lies on the virtual glass; the
// PDF's invisible words must be the page's words, where the page has them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text_page.h"
#include "tool_test_support.h"

namespace lumiscan {
namespace {

using test::Result;

constexpr int kGlassDpi = 300;
// A strip of an A4 page, 210 x 100 mm, holds the paragraphs: less to scan and to read.
constexpr double kPageWidthMm = 210, kPageHeightMm = 100;

class OcrTest : public test::ToolRun {
protected:
    void SetUp() override {
        ToolRun::SetUp();
        page = test::TextPage::Set(test::SampleParagraphs(), 11, kGlassDpi, kPageWidthMm, kPageHeightMm, 20);
        ASSERT_EQ(page.error, "");
        ASSERT_TRUE(page.WriteBmp(Path("text.bmp")));
    }
    std::string GlassEnv() const {
        return "LUMIKIT_VIRTUAL_GLASS=text.bmp LUMIKIT_VIRTUAL_GLASS_DPI=" + std::to_string(kGlassDpi);
    }
    // The share of the page's words found in place on `pdfPage`.
    double Found(const std::string& pdf, int pdfPage, double* worst) const {
        const auto words = test::PdfWords(Path(pdf), pdfPage);
        return static_cast<double>(test::WordsFoundInPlace(page.words, words, 2.0, worst)) /
               static_cast<double>(page.words.size());
    }

    test::TextPage page;
};

TEST_F(OcrTest, TheWordsOfThePageAreFoundWhereTheyLie) {
    struct Case {
        const char* name;
        std::string args;
        int pages;
    };
    const Case cases[] = {
        {"grey at 300 dpi", "--mode Gray --resolution 300 --ocr eng", 1},
        // Coarser than 300 dpi, in colour, two pages: read from an enlarged grey copy of each.
        {"colour book at 150 dpi", "--mode Color --resolution 150 --ocr eng --batch --batch-count 2", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string area =
            " -x " + std::to_string(kPageWidthMm) + " -y " + std::to_string(kPageHeightMm);
        Result r = Tool(c.args + area + " -o text.pdf", GlassEnv());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(test::Run("pdfinfo '" + Path("text.pdf") + "' | sed -n 's/^Pages: *//p'"),
                  std::to_string(c.pages) + "\n");
        for (int p = 1; p <= c.pages; ++p) {
            double worst = 0;
            EXPECT_GE(Found("text.pdf", p, &worst), 0.95)
                << "page " << p << ", largest error " << worst << " mm";
        }
        // The words are Tesseract's invisible text in its own embedded font.
        const std::string fonts = test::Run("pdffonts '" + Path("text.pdf") + "'");
        EXPECT_NE(fonts.find("GlyphLessFont"), std::string::npos) << fonts;
        EXPECT_EQ(test::FontsNotEmbedded(Path("text.pdf")), std::vector<std::string>{}) << fonts;
    }
}

TEST_F(OcrTest, OptionsThatCannotWorkAreRefusedBeforeTheScan) {
    struct Case {
        const char* name;
        std::string args;
        const char* says;
    };
    const Case cases[] = {
        {"a format without text", "--ocr eng -o x.png", "--ocr needs PDF output, not png"},
        {"a missing language", "--ocr eng+zzz -o x.pdf", "Debian's tesseract-ocr-zzz package"},
        {"a language given apart", "--ocr eng --ocr chi_sim -o x.pdf", "tesseract-ocr-chi-sim"},
        {"a path for a language", "--ocr ../eng -o x.pdf", "'../eng' is not an OCR language name"},
        {"PDF/A of a TIFF", "--pdfa -o x.tiff", "--pdfa needs PDF output, not tiff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Tool(c.args, GlassEnv());
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Next:"), std::string::npos) << r.err;
        EXPECT_FALSE(test::Exists(Path("x.pdf")));
        EXPECT_EQ(test::Run("ls '" + Path("state") + "' 2>/dev/null"), "") << "the scanner was used";
    }
}

}  // namespace
}  // namespace lumiscan
