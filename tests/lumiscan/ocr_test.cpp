// lumiscan --ocr: a page of text set with a known layout lies on the virtual glass; the
// PDF's invisible words must be the page's words, where the page has them. --pdfa: the
// archive form, checked with the tools Debian has (poppler's pdfinfo and pdffonts, qpdf).
#include <qpdf/JSON.hh>  // first: clang wants the type complete
#include <qpdf/QPDF.hh>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icc_profile.h"
#include "text_page.h"
#include "tool_test_support.h"

namespace lumiscan {
namespace {

using test::Result;

constexpr int kGlassDpi = 300;
// A strip of an A4 page, 210 x 100 mm, holds the paragraphs: less to scan and to read.
constexpr double kPageWidthMm = 210, kPageHeightMm = 100;

// What keeps a file from being PDF/A-2b, as far as the tools can tell; empty when nothing.
std::vector<std::string> PdfAProblems(const std::string& path) {
    std::vector<std::string> problems;
    const std::string meta = test::Run("pdfinfo -meta '" + path + "'");
    for (const char* tag : {"<pdfaid:part>2</pdfaid:part>", "<pdfaid:conformance>B</pdfaid:conformance>"})
        if (meta.find(tag) == std::string::npos) problems.push_back(std::string("XMP lacks ") + tag);
    const Result check = test::RunCommand("qpdf --check '" + path + "'");
    if (check.status != 0 || check.out.find("No syntax or stream encoding errors") == std::string::npos)
        problems.push_back("qpdf --check: " + check.out + check.err);
    for (const std::string& font : test::FontsNotEmbedded(path)) problems.push_back("not embedded: " + font);
    QPDF pdf;
    pdf.processFile(path.c_str());
    if (pdf.isEncrypted()) problems.push_back("encrypted");
    if (!pdf.getTrailer().getKey("/ID").isArray()) problems.push_back("no document ID");
    QPDFObjectHandle metadata = pdf.getRoot().getKey("/Metadata");
    if (!metadata.isStream() || metadata.getDict().hasKey("/Filter"))
        problems.push_back("no unfiltered XMP stream in the catalogue");
    QPDFObjectHandle intents = pdf.getRoot().getKey("/OutputIntents");
    QPDFObjectHandle intent = intents.isArray() && intents.getArrayNItems() == 1
                                  ? intents.getArrayItem(0)
                                  : QPDFObjectHandle::newNull();
    if (!intent.isDictionary() || intent.getKey("/S").getName() != "/GTS_PDFA1") {
        problems.push_back("no PDF/A output intent");
        return problems;
    }
    QPDFObjectHandle profile = intent.getKey("/DestOutputProfile");
    const auto bytes = profile.getStreamData(qpdf_dl_all);
    const std::vector<unsigned char> srgb = SrgbProfile();
    if (profile.getDict().getKey("/N").getIntValue() != 3 ||
        std::vector<unsigned char>(bytes->getBuffer(), bytes->getBuffer() + bytes->getSize()) != srgb)
        problems.push_back("the output intent's profile is not the sRGB profile");
    return problems;
}

class OcrTest : public test::ToolRun {
protected:
    void SetUp() override {
        ToolRun::SetUp();
        page = test::TextPage::Set(test::SampleParagraphs(), 11, kGlassDpi, kPageWidthMm, kPageHeightMm, 20);
        ASSERT_EQ(page.error, "");
        ASSERT_TRUE(page.WriteBmp(Path("text.bmp")));
    }
    std::string GlassEnv() const {
        // One thread: OpenMP threads that wait by spinning cost more than they give on a busy
        // machine running tests side by side.
        return "OMP_THREAD_LIMIT=1 LUMIKIT_VIRTUAL_GLASS=text.bmp LUMIKIT_VIRTUAL_GLASS_DPI=" +
               std::to_string(kGlassDpi);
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
        {"grey at 300 dpi, PDF/A", "--mode Gray --resolution 300 --ocr eng --pdfa", 1},
        // Coarser than 300 dpi, in colour, two pages: read from an enlarged grey copy of each.
        {"colour book at 150 dpi", "--mode Color --resolution 150 --ocr eng --batch --batch-count 2 -p", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string area =
            " -x " + std::to_string(kPageWidthMm) + " -y " + std::to_string(kPageHeightMm);
        Result r = Tool(c.args + area + " -o text.pdf", GlassEnv());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(test::Run("pdfinfo '" + Path("text.pdf") + "' | sed -n 's/^Pages: *//p'"),
                  std::to_string(c.pages) + "\n");
        // -p shows the reading of each page's text too.
        if (c.args.find(" -p") != std::string::npos) {
            for (int p = 1; p <= c.pages; ++p)
                EXPECT_NE(r.err.find("reading the text of page " + std::to_string(p) + ": 100%"),
                          std::string::npos)
                    << r.err;
        }
        for (int p = 1; p <= c.pages; ++p) {
            double worst = 0;
            EXPECT_GE(Found("text.pdf", p, &worst), 0.95)
                << "page " << p << ", largest error " << worst << " mm";
        }
        // The words are Tesseract's invisible text in its own embedded font.
        const std::string fonts = test::Run("pdffonts '" + Path("text.pdf") + "'");
        EXPECT_NE(fonts.find("GlyphLessFont"), std::string::npos) << fonts;
        EXPECT_EQ(test::FontsNotEmbedded(Path("text.pdf")), std::vector<std::string>{}) << fonts;
        if (c.args.find("--pdfa") != std::string::npos) {
            EXPECT_EQ(PdfAProblems(Path("text.pdf")), std::vector<std::string>{});
        }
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
