// The text of scanned pages, read by Tesseract, as a PDF of invisible words: one page per
// scanned page, each word where the OCR found it. The PDF writer lays these pages under
// its own page images, so the images stay exactly as it encoded them while the text can
// be searched, selected and copied.
//
//   std::string error;
//   auto layer = lumiscan::TextLayer::Create("eng+deu", {}, error);   // null: error says why
//   layer->BeginPage(info);
//   layer->AddLines(lines, n, stride);                                  // as the writer gets them
//   layer->EndPage(linesArrived);                                       // reads the page's text
//   layer->Finish();   // then Path() is the text document, removed with the layer
//
// Each page is read from a grey copy of its lines at the scan's resolution, or at 300 dpi
// where the scan is coarser (Tesseract reads small print badly below that).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image_writer.h"

namespace lumiscan {

// Joins languages given one by one or as "eng+deu" into Tesseract's "eng+deu"; empty
// entries dropped, each language once.
std::string JoinOcrLanguages(const std::vector<std::string>& given);

// Empty when Tesseract has every language of `languages` ("eng+deu"); otherwise a message
// that names the first missing one, the folder searched and the Debian package to install.
std::string CheckOcrLanguages(const std::string& languages);

// "chi_sim" -> "tesseract-ocr-chi-sim": the Debian package with a language's data.
std::string OcrLanguagePackage(const std::string& language);

// Tesseract's renderer writes each word with a space after it and stretches the two
// together (Tz) to the word's width, so a reader's box of the word ends a character short.
// Given a text page's content, the same words without that space, stretched to the width.
std::string FitWordsToTheirBoxes(const std::string& content);

class TextLayer {
public:
    static std::unique_ptr<TextLayer> Create(const std::string& languages, OcrProgress progress,
                                             std::string& error);
    ~TextLayer();
    TextLayer(const TextLayer&) = delete;
    TextLayer& operator=(const TextLayer&) = delete;

    void BeginPage(const ImageFormatInfo& info);
    // Lines in the writer's form: top first, 24-bit RGB, 8-bit grey or 1-bit (set: white).
    void AddLines(const unsigned char* lines, int n, long stride);
    // Forgets the open page (the writer left it out).
    void DropPage();
    // Reads the text of the first `lines` lines of the open page into the next text page.
    // False with Error() when Tesseract failed or the progress callback stopped it.
    bool EndPage(int lines);
    // Ends the text document. False with Error() when it could not be written.
    bool Finish();

    const std::string& Path() const { return m_path; }
    const std::string& Error() const { return m_error; }
    int Pages() const { return m_pages; }

private:
    struct Engine;
    TextLayer() = default;
    bool Fail(std::string message);

    std::unique_ptr<Engine> m_engine;
    OcrProgress m_progress;
    std::string m_folder;  // private temporary folder of the text document
    std::string m_path;
    std::string m_error;
    ImageFormatInfo m_info;
    int m_pages = 0;
    long m_row = 0;  // the next line of the page's grey copy
};

}  // namespace lumiscan
