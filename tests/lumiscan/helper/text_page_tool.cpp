// The OCR tests' page of text for tests outside this program (the daemon's, in Python):
//   text_page make GLASS.bmp      writes the page as the virtual glass
//   text_page check DOC.pdf [N]   exit 0 when page N (1) of DOC.pdf has at least 95 % of the
//                                 page's words within 2 mm of where the page has them
// Without a text layer at all, `check` says so and exits 3.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "text_page.h"

namespace {

constexpr int kDpi = 300;
constexpr double kWidthMm = 210, kHeightMm = 100, kMarginMm = 20, kPoints = 11;

}  // namespace

int main(int argc, char** argv) {
    using namespace lumiscan::test;
    const std::string what = argc >= 3 ? argv[1] : "";
    const TextPage page = TextPage::Set(SampleParagraphs(), kPoints, kDpi, kWidthMm, kHeightMm, kMarginMm);
    if (!page.error.empty() || (what != "make" && what != "check")) {
        std::fprintf(
            stderr, "text_page: %s\n",
            page.error.empty() ? "usage: make GLASS.bmp | check DOC.pdf [PAGE]" : page.error.c_str());
        return 2;
    }
    if (what == "make") return page.WriteBmp(argv[2]) ? 0 : 1;
    const auto found = PdfWords(argv[2], argc >= 4 ? std::atoi(argv[3]) : 1);
    double worst = 0;
    const int inPlace = WordsFoundInPlace(page.words, found, 2.0, &worst);
    std::printf("%d of %zu words in place (%zu words in the PDF)\n", inPlace, page.words.size(),
                found.size());
    if (found.empty()) return 3;
    return inPlace * 100 >= static_cast<int>(page.words.size()) * 95 ? 0 : 1;
}
