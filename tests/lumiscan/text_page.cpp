/*
 * Makes pages of known text for OCR tests and measures how closely a PDF's words match them.
 * TextPage::Set splits paragraphs, measures words to break lines, draws them and notes their ink
 * edges in millimetres; WriteBmp turns the grey pixels into an image file. PdfWords brings a PDF's
 * words into the same form and unit, so WordsFoundInPlace can compare the two lists directly. Set
 * reports failure through the page's error text, so read that before relying on its words.
 */
#include "text_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "tool_test_support.h"

namespace lumiscan::test {

namespace {

// The font of Debian's fonts-dejavu-core.
constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr double kMmPerInch = 25.4;

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Borrows the face and the page, so it must not outlive either. A face holds one current glyph,
// which the next FT_Load_Char replaces.
struct Setter {
    FT_Face face;
    TextPage& page;

    // Advance of a word in pixels.
    long Advance(const std::string& word) const {
        long x = 0;
        // One byte is one character code, so text should be ASCII; a multi-byte UTF-8 character
        // would be measured and drawn as several glyphs.
        for (unsigned char c : word) {
            if (FT_Load_Char(face, c, FT_LOAD_DEFAULT) != 0) continue;
            // Advances come in 1/64 pixel and the shift drops the fraction. Draw moves its pen by
            // the same rule, so a word takes the width that was measured for the line break.
            x += face->glyph->advance.x >> 6;
        }
        return x;
    }

    // Draws a word with its pen at (x, baseline); returns its ink's left and right edges.
    std::pair<int, int> Draw(const std::string& word, long x, long baseline) const {
        // The limits start reversed, so a word that leaves no ink returns left > right and Set
        // records no box for it.
        int inkLeft = std::numeric_limits<int>::max(), inkRight = std::numeric_limits<int>::min();
        for (unsigned char c : word) {
            if (FT_Load_Char(face, c, FT_LOAD_RENDER) != 0) continue;
            const FT_GlyphSlot g = face->glyph;
            // bitmap_top counts up from the baseline while page rows count down: baseline 100 and
            // bitmap_top 20 put the glyph's first row at 80.
            const long x0 = x + g->bitmap_left, y0 = baseline - g->bitmap_top;
            for (unsigned row = 0; row < g->bitmap.rows; ++row)
                for (unsigned col = 0; col < g->bitmap.width; ++col) {
                    const long px = x0 + col, py = y0 + row;
                    const unsigned char ink = g->bitmap.buffer[row * g->bitmap.pitch + col];
                    // Pixels off the page or without ink are skipped before the write, so they do
                    // not widen the box either.
                    if (px < 0 || py < 0 || px >= page.width || py >= page.height || ink == 0) continue;
                    unsigned char& dst = page.grey[py * page.width + px];
                    // The darker value wins where glyphs overlap: ink 100 on white gives 155, and
                    // a later ink 40 there leaves it at 155.
                    dst = static_cast<unsigned char>(std::min<int>(dst, 255 - ink));
                    inkLeft = std::min<int>(inkLeft, px);
                    // The right edge is exclusive: ink in column 10 alone gives 10 to 11, one
                    // pixel wide.
                    inkRight = std::max<int>(inkRight, px + 1);
                }
            x += g->advance.x >> 6;
        }
        return {inkLeft, inkRight};
    }
};

}  // namespace

TextPage TextPage::Set(const std::vector<std::string>& paragraphs, double points, int dpi, double widthMm,
                       double heightMm, double marginMm) {
    TextPage page;
    page.dpi = dpi;
    const double pxPerMm = dpi / kMmPerInch;
    // The fraction is cut off: 210 mm at 300 dpi is 2480.3, so 2480 pixels.
    page.width = static_cast<int>(widthMm * pxPerMm);
    page.height = static_cast<int>(heightMm * pxPerMm);
    page.grey.assign(static_cast<size_t>(page.width) * page.height, 255);
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    // The face is opened only once the library is up. On failure the caller gets a blank white
    // page with the error set and no words.
    if (FT_Init_FreeType(&library) != 0 || FT_New_Face(library, kFont, 0, &face) != 0) {
        page.error = std::string("cannot load ") + kFont + " (Debian's fonts-dejavu-core)";
        if (library) FT_Done_FreeType(library);
        return page;
    }
    // The size is in 1/64 point, so 11 points become 704; a width of 0 means the same as the
    // height.
    FT_Set_Char_Size(face, static_cast<FT_F26Dot6>(points * 64), 0, dpi, dpi);
    const Setter setter{face, page};
    const long ascent = face->size->metrics.ascender >> 6;
    // Lines stand 1.4 times the type size apart: 10 points at 300 dpi give 58.3, rounded to 58
    // pixels.
    const long lineHeight = std::lround(points * 1.4 * dpi / 72);
    const long margin = std::lround(marginMm * pxPerMm), right = page.width - margin;
    const long space = setter.Advance(" ");
    long baseline = margin + ascent;
    for (const std::string& paragraph : paragraphs) {
        long x = margin;
        for (const std::string& word : Words(paragraph)) {
            const long advance = setter.Advance(word);
            // The test for x > margin keeps a word wider than the column on its line; without it
            // such a word would leave an empty line above itself.
            if (x > margin && x + advance > right) x = margin, baseline += lineHeight;
            const auto [inkLeft, inkRight] = setter.Draw(word, x, baseline);
            if (inkLeft < inkRight)
                page.words.push_back({word, inkLeft / pxPerMm, inkRight / pxPerMm,
                                      (baseline - ascent) / pxPerMm, baseline / pxPerMm});
            x += advance + space;
        }
        baseline += lineHeight * 3 / 2;
    }
    // The baseline already stands one and a half lines below the last line drawn, so the page
    // needs that much room under the text.
    if (baseline > page.height) page.error = "the text does not fit on the page";
    // The face goes first, because closing the library destroys the faces still open in it.
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return page;
}

bool TextPage::WriteBmp(const std::string& path) const {
    // BMP rows are padded to a multiple of 4 bytes: 1275 pixels take 1276.
    const long rowBytes = (width + 3) / 4 * 4;
    const long offset = 14 + 40 + 256 * 4, size = offset + rowBytes * height;
    std::vector<unsigned char> file(static_cast<size_t>(size), 0);
    // Stores the low byte first, as BMP requires: 1078 (0x436) in 4 bytes becomes 36 04 00 00.
    // Fields not put stay 0, among them the compression field, which means uncompressed.
    auto put = [&](long at, long value, int bytes) {
        for (int i = 0; i < bytes; ++i) file[at + i] = static_cast<unsigned char>(value >> (8 * i));
    };
    file[0] = 'B', file[1] = 'M';
    put(2, size, 4), put(10, offset, 4), put(14, 40, 4), put(18, width, 4), put(22, height, 4);
    put(26, 1, 2), put(28, 8, 2), put(34, rowBytes * height, 4);
    const long pelsPerMeter = std::lround(dpi / 0.0254);
    put(38, pelsPerMeter, 4), put(42, pelsPerMeter, 4), put(46, 256, 4);
    // Blue, green and red get the same value, so a pixel's palette index is its grey level.
    for (int i = 0; i < 256; ++i) put(54 + i * 4, i * 0x010101, 4);
    for (int y = 0; y < height; ++y)  // bottom row first
        std::copy_n(grey.begin() + static_cast<long>(height - 1 - y) * width, width,
                    file.begin() + offset + y * rowBytes);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    // The file is closed even after a short write, and a failing close counts as failure because
    // buffered data may reach the disk only then.
    const bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    return std::fclose(f) == 0 && ok;
}

std::vector<std::string> SampleParagraphs() {
    return {
        "Every morning the small library on the corner opens its doors at nine. The people who come "
        "first are usually students, who sit near the windows with their books and notes, and a few "
        "older readers who prefer the newspapers.",
        "The building itself is more than a hundred years old. Its walls are thick, its ceilings high, "
        "and in winter the rooms stay warm long after the heating has been turned down for the night. "
        "Many visitors say that they work better here than anywhere else in town.",
        "Last year the council decided to keep the library open on Sundays as well. Since then the "
        "number of visitors has grown every month, and the staff have started a reading group for "
        "children, which meets in the garden when the weather is fine.",
    };
}

std::vector<PageWord> PdfWords(const std::string& pdf, int page) {
    const std::string html = Run("pdftotext -bbox -f " + std::to_string(page) + " -l " +
                                 std::to_string(page) + " '" + pdf + "' -");
    std::vector<PageWord> words;
    constexpr double kMmPerPoint = kMmPerInch / 72;
    for (size_t at = html.find("<word "); at != std::string::npos; at = html.find("<word ", at + 1)) {
        PageWord w;
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        // A tag without four readable numbers is passed over; the search resumes one character
        // further on, so the loop still moves forward.
        if (std::sscanf(html.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">", &x0,
                        &y0, &x1, &y1) != 4)
            continue;
        const size_t open = html.find('>', at) + 1, close = html.find("</word>", open);
        if (close == std::string::npos) break;
        w.text = html.substr(open, close - open);
        w.left = x0 * kMmPerPoint, w.top = y0 * kMmPerPoint, w.right = x1 * kMmPerPoint;
        w.baseline = y1 * kMmPerPoint;
        words.push_back(w);
    }
    return words;
}

// A pair's error is its largest edge difference: 0.1, 0.2, 0.05 and 0.4 mm count as 0.4. One found
// word may serve several expected ones, and `worst` must not be null.
int WordsFoundInPlace(const std::vector<PageWord>& expected, const std::vector<PageWord>& found,
                      double toleranceMm, double* worst) {
    int inPlace = 0;
    *worst = 0;
    for (const PageWord& e : expected) {
        double best = std::numeric_limits<double>::max();
        for (const PageWord& f : found) {
            // pdftotext writes & < > as entities; the sample has none of them.
            if (f.text != e.text) continue;
            best = std::min(best, std::max({std::abs(f.left - e.left), std::abs(f.right - e.right),
                                            std::abs(f.top - e.top), std::abs(f.baseline - e.baseline)}));
        }
        // No word of this text was found, so it counts neither as in place nor towards `worst`; a
        // `worst` of 0 can therefore mean that nothing matched.
        if (best == std::numeric_limits<double>::max()) continue;
        *worst = std::max(*worst, best);
        if (best <= toleranceMm) ++inPlace;
    }
    return inPlace;
}

std::vector<std::string> FontsNotEmbedded(const std::string& pdf) {
    const std::string table = Run("pdffonts '" + pdf + "'");
    std::istringstream in(table);
    std::string header, rule, line;
    std::getline(in, header);
    std::getline(in, rule);
    // The heading's position gives the column in which the font rows say yes or no.
    const size_t emb = header.find("emb");
    std::vector<std::string> missing;
    // A non-empty answer keeps a failed pdffonts run from passing as a PDF with its fonts
    // embedded.
    if (emb == std::string::npos) return {"(pdffonts printed no table)"};
    while (std::getline(in, line))
        if (line.compare(emb, 3, "yes") != 0) missing.push_back(line);
    return missing;
}

}  // namespace lumiscan::test
