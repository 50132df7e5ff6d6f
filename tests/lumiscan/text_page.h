// A page of text for OCR tests: paragraphs set in DejaVu Sans with FreeType onto a white
// grey page, every word's box noted where the glyphs were drawn, and the page written as
// a BMP the virtual scanner lays on its glass.
#pragma once

#include <string>
#include <vector>

namespace lumiscan::test {

struct PageWord {
    std::string text;
    // Millimetres from the page's top left corner: the ink's left and right edges, the
    // line's top (the font's ascent above the baseline) and the baseline.
    double left = 0, right = 0, top = 0, baseline = 0;
};

struct TextPage {
    int width = 0, height = 0, dpi = 0;
    std::vector<unsigned char> grey;  // top row first, 0 black .. 255 white
    std::vector<PageWord> words;
    std::string error;  // empty when the page was set

    // Sets `paragraphs` in `points`-sized type at `dpi`, on a page of the given size in
    // millimetres, from the margin inwards.
    static TextPage Set(const std::vector<std::string>& paragraphs, double points, int dpi, double widthMm,
                        double heightMm, double marginMm);
    // An 8-bit palette BMP; false when it cannot be written.
    bool WriteBmp(const std::string& path) const;
};

// A few paragraphs of plain English prose.
std::vector<std::string> SampleParagraphs();

// The words pdftotext -bbox finds in a PDF's first `page` (from 1), in millimetres from the
// page's top left corner: left = xMin, right = xMax, top = yMin, baseline = yMax.
std::vector<PageWord> PdfWords(const std::string& pdf, int page = 1);

// How many of `expected` have a word of the same text in `found` whose four edges lie
// within `toleranceMm` of theirs; `worst` receives the largest edge error of the words
// with a same-text word on the page (each matched with its nearest).
int WordsFoundInPlace(const std::vector<PageWord>& expected, const std::vector<PageWord>& found,
                      double toleranceMm, double* worst);

// The lines of `pdffonts` for the fonts of a PDF that are not embedded; empty when all are.
std::vector<std::string> FontsNotEmbedded(const std::string& pdf);

}  // namespace lumiscan::test
