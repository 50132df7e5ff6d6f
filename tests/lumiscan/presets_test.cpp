// Named presets: the user's file read and checked line by line (every mistake named by
// file and line), a preset scanning as it says with the command line winning, the
// listing, and the names of the files a preset writes into its folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "output_name.h"
#include "tool_test_support.h"

namespace lumiscan {
namespace {

using test::ReadFile;
using test::Result;

// Parse either yields a pattern object or leaves a reason in why, and Next turns that object into
// a file name that the callback reports as free. The first half checks which patterns are
// accepted, the second which name comes out.
TEST(OutputName, PatternsAndFreeNames) {
    struct Case {
        const char* pattern;
        const char* why;  // nullptr: taken
    };
    const Case cases[] = {
        {"scan-{date}-{time}", nullptr},
        {"invoice {n}.pdf", nullptr},
        {"plain", nullptr},
        {"", "empty"},
        {"../up", "starts with a dot"},
        {".hidden-{n}", "starts with a dot"},
        {"sub/dir-{n}", "'/'"},
        {"/etc/passwd", "'/'"},
        {"tab\there", "control character"},
        {"scan-{page}", "'{page}' is not"},
        {"scan-{n", "is not {date}"},
    };
    for (const Case& c : cases) {
        std::string why;
        const auto name = OutputName::Parse(c.pattern, &why);
        // Acceptance must agree with the table in both directions, so a pattern wrongly refused
        // fails here as surely as one wrongly taken.
        EXPECT_EQ(name.has_value(), c.why == nullptr) << c.pattern;
        if (c.why) EXPECT_NE(why.find(c.why), std::string::npos) << c.pattern << ": " << why;
    }

    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so this is 31 January 2027, 14:30:05 local time.
    // The -1 lets mktime work out daylight saving itself; a fixed value could shift the hour and
    // break the expected name.
    t.tm_year = 127, t.tm_mon = 0, t.tm_mday = 31, t.tm_hour = 14, t.tm_min = 30, t.tm_sec = 5,
    t.tm_isdst = -1;
    const std::time_t when = std::mktime(&t);
    // The plain name and its -2 form are both taken, so the next free one is -3. A pattern holding
    // {n} counts inside the name instead: 1 is taken, which gives 2.
    std::set<std::string> taken = {"scan-2027-01-31-143005.pdf", "scan-2027-01-31-143005-2.pdf",
                                   "bill 1.png"};
    auto isTaken = [&](const std::string& n) { return taken.count(n) > 0; };
    EXPECT_EQ(OutputName::Parse("scan-{date}-{time}")->Next(when, "pdf", isTaken),
              "scan-2027-01-31-143005-3.pdf");
    EXPECT_EQ(OutputName::Parse("bill {n}.png")->Next(when, "png", isTaken), "bill 2.png");  // not .png.png
    // Only an ending that matches the output format counts as the extension; .pdf on a PNG scan
    // stays part of the name.
    EXPECT_EQ(OutputName::Parse("a.pdf")->Next(when, "png", isTaken), "a.pdf.png");
}

class PresetTool : public test::ToolRun {
protected:
    void SetUp() override {
        ToolRun::SetUp();
        // An ofstream does not create directories, so without this one Write would leave no file
        // and report nothing. Likewise Consumed would throw if its folder were absent.
        std::filesystem::create_directories(Path("config/lumikit"));
        std::filesystem::create_directories(Path("consume"));
    }
    // Must stay in step with the XDG_CONFIG_HOME that Run passes, or the tool would look for its
    // presets somewhere else.
    std::string File() const { return Path("config/lumikit/presets.ini"); }
    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // text is on disk before the tool is started.
    void Write(const std::string& text) const { std::ofstream(File()) << text; }
    Result Run(const std::string& args) const {
        return Tool(args, "XDG_CONFIG_HOME='" + Path("config") + "'");
    }
    std::vector<std::string> Consumed() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(Path("consume")))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order; sorting makes the list comparable with a
        // literal one.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string Good() const {
        return "; scanning for the document manager\n"
               "[Invoices]\n"
               "mode = Gray\n"
               "resolution = 100\n"
               "page-size = A4\n"
               "format = pdf\n"
               "output-folder = " +
               Path("consume") +
               "\n"
               "output-name = invoice-{n}\n"
               "\n"
               "[Photo]\n"
               "resolution=50\n"
               "x = 101.6\n"
               "y = 152.4\n"
               "brightness = 10,0,-10\n"
               "invert = no\n";
    }
};

std::string Planned(const Result& r) {
    const size_t at = r.err.find("would scan ");
    // Without a plan the whole error text is returned, so a failed comparison shows what the tool
    // said instead.
    return at == std::string::npos ? r.err : r.err.substr(at, r.err.find('\n', at) - at);
}

// The preset's options, each but those the command line gives; an area or an output on
// the command line replaces the preset's as a whole.
TEST_F(PresetTool, ScansAsThePresetSaysUnderTheCommandLine) {
    Write(Good());
    struct Case {
        const char* args;
        const char* plan;
    };
    // Pixels are millimetres / 25.4 x dpi, rounded: A4 is 210 x 297 mm, so 210 / 25.4 x 100 =
    // 826.8 gives 827. Photo's 101.6 x 152.4 mm is 4 x 6 inches, hence 200 x 300 at 50 dpi. The
    // lower-case "invoices" row expects names to match regardless of case.
    const Case cases[] = {
        {"--preset Invoices -n", "would scan 827 x 1169 pixels, 8 bits, at 100 x 100 dpi"},
        {"--preset invoices -n --resolution 50", "would scan 413 x 585 pixels, 8 bits, at 50 x 50 dpi"},
        {"--preset Invoices -n --mode Color", "would scan 827 x 1169 pixels, 24 bits, at 100 x 100 dpi"},
        {"--preset Invoices -n -x 50 -y 25.4", "would scan 197 x 100 pixels, 8 bits, at 100 x 100 dpi"},
        {"--preset Invoices -n --page-size A5", "would scan 583 x 827 pixels, 8 bits, at 100 x 100 dpi"},
        {"--preset Photo -n", "would scan 200 x 300 pixels, 24 bits, at 50 x 50 dpi"},
        {"--preset Photo -n --page-size 5x7", "would scan 250 x 350 pixels, 24 bits, at 50 x 50 dpi"},
    };
    for (const Case& c : cases) {
        const Result r = Run(c.args);
        EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
        EXPECT_EQ(Planned(r), c.plan) << c.args;
    }
}

// Scans go into the preset's folder under new names; -o on the command line sends one
// elsewhere and leaves the folder alone.
TEST_F(PresetTool, WritesIntoItsFolderUnlessTheCommandLineNamesTheOutput) {
    Write(Good());
    // The second run has to notice the first one's file and move on to the next number.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Run("--preset Invoices --resolution 50").status, 0);
    ASSERT_EQ(Consumed(), (std::vector<std::string>{"invoice-1.pdf", "invoice-2.pdf"}));
    const std::string info = test::Run("pdfinfo '" + Path("consume/invoice-2.pdf") + "'");
    // A4 is about 595 x 842 points. At 50 dpi the page is 413 x 585 pixels, or 594.7 x 842.4
    // points, so the pattern leaves room for rounding.
    EXPECT_TRUE(std::regex_search(info, std::regex("Page size: +59[45][.0-9]* x 84[12][.0-9]* pts"))) << info;
    const Result other = Run("--preset Invoices --resolution 50 -o " + Path("mine.png"));
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(ReadFile(Path("mine.png")).substr(1, 3), "PNG");  // the name's format, not the preset's
    EXPECT_EQ(Consumed().size(), 2u);
}

TEST_F(PresetTool, ListsNamesAndWhatTheyDo) {
    // Listing with no presets file is no error: status 0, nothing on standard output, and the path
    // told on standard error. A scan that asks for a preset does fail in that case.
    Result missing = Run("presets");
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find(File() + " does not exist"), std::string::npos) << missing.err;
    Write(Good());
    const Result r = Run("presets");
    ASSERT_EQ(r.status, 0) << r.err;
    // Names are padded to the longest one plus two spaces, which is why five spaces follow Photo.
    EXPECT_EQ(r.out, "Invoices  Gray, 100 dpi, A4, pdf, into " + Path("consume") +
                         ", output-name invoice-{n}\n"
                         "Photo     50 dpi, x 101.6, y 152.4, brightness 10,0,-10, invert no\n");
}

// Each mistake names the file and its line; the scan does not start.
TEST_F(PresetTool, MistakesAreNamedByFileAndLine) {
    struct Case {
        const char* added;  // the lines after the good file's 15
        const char* preset;
        int status;
        int line;
        const char* said;
    };
    // The first added line is number 16; a leading blank line moves the header to 17, and the
    // third line of an added section is 18. A number out of range ends with status 3, the other
    // mistakes with 2. In [Text], ocr and pdfa come before format = pdf and must still pass, so
    // dependent options can only be judged once the whole section is read.
    const Case cases[] = {
        {"colour = yes\n", "Photo", 2, 16, "'colour' is not a preset key"},
        {"dont-scan = yes\n", "Photo", 2, 16, "'dont-scan' is not a preset key"},
        {"threshold = 300\n", "Photo", 3, 16, "--threshold 300 is out of range"},
        {"threshold = many\n", "Photo", 2, 16, "threshold = many: "},
        {"equalize = maybe\n", "Photo", 2, 16, "a switch is yes or no"},
        {"filter = Foo\n", "Photo", 2, 16, "unknown --filter 'Foo'"},
        {"format = gif\n", "Photo", 2, 16, "unknown --format 'gif'"},
        {"page-size = 5x\n", "Photo", 2, 16, "--page-size '5x'"},
        {"page-size = A4\n", "Photo", 2, 16, "page-size and x both set the scan area"},
        {"invert = yes\n", "Photo", 2, 16, "'invert' is given twice in [Photo] (first on line 15)"},
        {"stray words\n", "Photo", 2, 16, "'stray words' is neither"},
        {"\n[Invoices]\n", "Photo", 2, 17, "the preset 'Invoices' is given twice (first on line 2)"},
        {"output-name = up-{n}\n", "Photo", 2, 16, "output-name needs an output-folder"},
        {"[Other]\noutput-folder = /srv\noutput-name = a/b\n", "Other", 2, 18,
         "output-name a/b: it holds a '/'"},
        // Options that depend on others are checked with the preset's mode and format.
        {"[Other]\nformat = png\nocr = eng\n", "Other", 2, 18, "--ocr needs PDF output"},
        {"[Other]\nmode = Gray\nbrightness = 1,2,3\n", "Other", 2, 18, "needs --mode Color"},
        {"[Text]\nocr = eng\npdfa = yes\nformat = pdf\n", "Text", 0, 0, nullptr},
        {"output-file = a.png\n[x]\n", "Photo", 0, 0, nullptr},  // a good file: Photo lists
    };
    for (const Case& c : cases) {
        // Starting from the good text each time keeps one case's mistake out of the next.
        Write(Good() + c.added);
        const Result r = Run(std::string("-n --preset ") + c.preset);
        EXPECT_EQ(r.status, c.status) << c.added << r.err;
        // Cases without a message are valid files, so there is no file and line to look for.
        if (c.said == nullptr) continue;
        EXPECT_NE(r.err.find(File() + ":" + std::to_string(c.line) + ": "), std::string::npos)
            << c.added << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.added << r.err;
        EXPECT_EQ(Run("presets").status, c.status) << c.added;  // the listing checks as a scan does
    }
    // The last case left its additions in the file; an unknown name must be refused even when the
    // file itself is good.
    Write(Good());
    const Result unknown = Run("--preset Receipts -n");
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("no preset 'Receipts' in " + File()), std::string::npos) << unknown.err;
    std::filesystem::remove(File());
    const Result missing = Run("--preset Photo -n");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find(File()), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace lumiscan
