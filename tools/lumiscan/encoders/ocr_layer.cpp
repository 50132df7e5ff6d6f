#include "ocr_layer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/renderer.h>

// Debian's Tesseract reads with OpenMP threads. Its own parallel parts gain little, and
// on a busy machine the threads that wait by spinning make a page many times slower (a
// 300 dpi A4 page: 3 s on one thread, 40 s on fifteen beside other work). Weak: taken
// from the OpenMP library Tesseract brings, with no build dependency of its own.
extern "C" void omp_set_num_threads(int) __attribute__((weak));

namespace lumiscan {

namespace {

// One thread for the reading, unless the user's OpenMP settings say otherwise. Set in the
// thread that reads: OpenMP keeps the number per thread.
void OneOcrThread() {
    if (omp_set_num_threads == nullptr || std::getenv("OMP_NUM_THREADS") != nullptr ||
        std::getenv("OMP_THREAD_LIMIT") != nullptr)
        return;
    omp_set_num_threads(1);
}

// Below this Tesseract misreads small print; coarser scans are read from an enlarged copy.
constexpr int kMinOcrDpi = 300;

std::vector<std::string> SplitLanguages(const std::string& languages) {
    std::vector<std::string> list;
    size_t start = 0;
    while (start <= languages.size()) {
        size_t plus = languages.find('+', start);
        if (plus == std::string::npos) plus = languages.size();
        std::string one = languages.substr(start, plus - start);
        if (!one.empty() && std::find(list.begin(), list.end(), one) == list.end()) list.push_back(one);
        start = plus + 1;
    }
    return list;
}

// A language names a file in Tesseract's data folder: letters, digits and '_' only, so
// that no name reaches outside it.
bool PlainName(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(),
                                        [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; });
}

// Tesseract's own diagnostics would go to stderr mid-progress; the tool says what matters.
void Quiet(tesseract::TessBaseAPI& api) { api.SetVariable("debug_file", "/dev/null"); }

std::string DataFolder(tesseract::TessBaseAPI& api) {
    const char* path = api.GetDatapath();
    return path != nullptr ? path : "Tesseract's data folder";
}

// The first language of `wanted` Tesseract lacks; empty when it has them all. Tesseract
// finds its data folder itself (TESSDATA_PREFIX, else where Debian's packages put it).
std::string MissingLanguage(tesseract::TessBaseAPI& api, const std::vector<std::string>& wanted) {
    std::vector<std::string> have;
    api.GetAvailableLanguagesAsVector(&have);
    for (const std::string& language : wanted)
        if (std::find(have.begin(), have.end(), language) == have.end()) return language;
    return {};
}

std::string MissingMessage(tesseract::TessBaseAPI& api, const std::string& language) {
    return "the OCR language '" + language + "' is not installed (no " + language + ".traineddata in " +
           DataFolder(api) + "). Next: install Debian's " + OcrLanguagePackage(language) +
           " package, or choose an installed language";
}

// Opens Tesseract on `languages`; empty on success, else why not.
std::string OpenEngine(tesseract::TessBaseAPI& api, const std::string& languages) {
    const std::vector<std::string> list = SplitLanguages(languages);
    if (list.empty()) return "no OCR language given. Next: give one such as --ocr eng";
    for (const std::string& language : list)
        if (!PlainName(language))
            return "'" + language + "' is not an OCR language name. Next: give one such as eng or deu";
    Quiet(api);
    const int rc = api.Init(nullptr, languages.c_str(), tesseract::OEM_DEFAULT);
    // Tesseract quietly leaves out a language it lacks among several: ask for each.
    const std::string missing = MissingLanguage(api, list);
    if (!missing.empty()) return MissingMessage(api, missing);
    if (rc != 0)
        return "Tesseract cannot load the OCR languages " + languages + " from " + DataFolder(api) +
               ". Next: reinstall their packages (" + OcrLanguagePackage(list.front()) + ")";
    return {};
}

// Grey levels from the writer's pixels, into a Leptonica row (bytes in its word order).
void GreyRow(const unsigned char* src, int width, int bits, l_uint32* row) {
    if (bits == 8) {
        for (int x = 0; x < width; ++x) SET_DATA_BYTE(row, x, src[x]);
    } else if (bits == 24) {
        for (int x = 0; x < width; ++x, src += 3)
            SET_DATA_BYTE(row, x, (77 * src[0] + 150 * src[1] + 29 * src[2] + 128) >> 8);
    } else {
        for (int x = 0; x < width; ++x) SET_DATA_BYTE(row, x, (src[x >> 3] >> (7 - (x & 7)) & 1) ? 255 : 0);
    }
}

struct Monitor {
    tesseract::ETEXT_DESC desc;
    const OcrProgress* progress = nullptr;
    int page = 0;
    int shown = -1;
    bool stopped = false;
};

bool OnProgress(tesseract::ETEXT_DESC* desc, int, int, int, int) {
    Monitor* m = static_cast<Monitor*>(desc->cancel_this);
    if (m->shown != desc->progress && !m->stopped) {
        m->shown = desc->progress;
        m->stopped = !(*m->progress)(m->page, desc->progress);
    }
    return true;
}

bool OnCancel(void* data, int) { return static_cast<Monitor*>(data)->stopped; }

}  // namespace

std::string JoinOcrLanguages(const std::vector<std::string>& given) {
    std::vector<std::string> all;
    for (const std::string& text : given)
        for (const std::string& one : SplitLanguages(text))
            if (std::find(all.begin(), all.end(), one) == all.end()) all.push_back(one);
    std::string joined;
    for (const std::string& one : all) joined += (joined.empty() ? "" : "+") + one;
    return joined;
}

std::string FitWordsToTheirBoxes(const std::string& content) {
    // Each word reads "<stretch> Tz [ <hex UTF-16> ] TJ"; the space is the last code, 0020.
    static const std::string kWord = " Tz [ <", kEnd = "> ] TJ", kSpace = "0020";
    std::string out;
    size_t done = 0;
    for (size_t at = content.find(kWord); at != std::string::npos; at = content.find(kWord, at + 1)) {
        const size_t hex = at + kWord.size(), end = content.find(kEnd, hex);
        const size_t number = content.rfind(' ', at - 1) + 1;  // npos + 1: from the start
        if (end == std::string::npos || number > at) break;
        const size_t codes = (end - hex) / 4;
        if ((end - hex) % 4 != 0 || codes < 2 || content.compare(end - 4, 4, kSpace) != 0) continue;
        const double stretch = std::atof(content.substr(number, at - number).c_str());
        char fitted[32];
        std::snprintf(fitted, sizeof fitted, "%.2f", stretch * static_cast<double>(codes) / (codes - 1));
        out.append(content, done, number - done).append(fitted).append(content, at, end - 4 - at);
        done = end;
    }
    return out.append(content, done, std::string::npos);
}

std::string OcrLanguagePackage(const std::string& language) {
    std::string package = "tesseract-ocr-";
    for (unsigned char c : language) package += c == '_' ? '-' : static_cast<char>(std::tolower(c));
    return package;
}

std::string CheckOcrLanguages(const std::string& languages) {
    tesseract::TessBaseAPI api;
    return OpenEngine(api, languages);
}

struct TextLayer::Engine {
    tesseract::TessBaseAPI api;
    std::unique_ptr<tesseract::TessPDFRenderer> renderer;
    Pix* page = nullptr;
    ~Engine() { pixDestroy(&page); }
};

std::unique_ptr<TextLayer> TextLayer::Create(const std::string& languages, OcrProgress progress,
                                             std::string& error) {
    std::unique_ptr<TextLayer> layer(new TextLayer());
    layer->m_engine = std::make_unique<Engine>();
    layer->m_progress = std::move(progress);
    error = OpenEngine(layer->m_engine->api, languages);
    if (!error.empty()) return nullptr;
    // Tesseract's renderer writes to a named file: it gets a folder of its own.
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/lumiscan-ocr-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
        error =
            "no temporary folder for the text layer in " + folder.substr(0, folder.rfind('/')) + " (TMPDIR)";
        return nullptr;
    }
    layer->m_folder = folder;
    layer->m_path = folder + "/text.pdf";
    // Text only: the writer has the page images already, encoded its own way.
    layer->m_engine->renderer = std::make_unique<tesseract::TessPDFRenderer>(
        (folder + "/text").c_str(), layer->m_engine->api.GetDatapath(), true);
    if (!layer->m_engine->renderer->happy() || !layer->m_engine->renderer->BeginDocument("")) {
        error = "Tesseract cannot start the text layer in " + folder + " (its font pdf.ttf is in " +
                DataFolder(layer->m_engine->api) + ")";
        return nullptr;
    }
    return layer;
}

TextLayer::~TextLayer() {
    m_engine.reset();  // closes the renderer's file first
    std::error_code ec;
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ec);
}

bool TextLayer::Fail(std::string message) {
    if (m_error.empty()) m_error = std::move(message);
    return false;
}

void TextLayer::BeginPage(const ImageFormatInfo& info) {
    m_info = info;
    m_row = 0;
    pixDestroy(&m_engine->page);
    m_engine->page = pixCreate(info.width, info.height, 8);
}

void TextLayer::AddLines(const unsigned char* lines, int n, long stride) {
    Pix* pix = m_engine->page;
    if (pix == nullptr) return;
    l_uint32* data = pixGetData(pix);
    const l_int32 wpl = pixGetWpl(pix);
    for (int i = 0; i < n && m_row < m_info.height; ++i, ++m_row)
        GreyRow(lines + i * stride, m_info.width, m_info.bitsPerPixel, data + m_row * wpl);
}

void TextLayer::DropPage() { pixDestroy(&m_engine->page); }

bool TextLayer::EndPage(int lines) {
    Engine& e = *m_engine;
    if (e.page == nullptr) return Fail("no grey copy of the page for the OCR");
    ++m_pages;
    // The lines that arrived, the rest of the copy never written.
    Pix* arrived = nullptr;
    if (lines >= m_info.height) {
        arrived = e.page;
        e.page = nullptr;
    } else {
        Box* box = boxCreate(0, 0, m_info.width, std::max(1, lines));
        arrived = pixClipRectangle(e.page, box, nullptr);
        boxDestroy(&box);
        pixDestroy(&e.page);
    }
    if (arrived == nullptr) return Fail("no memory for the grey copy of the page");
    // One resolution both ways (the renderer knows one), and at least 300 dpi.
    const int dpi = std::max({kMinOcrDpi, m_info.xDpi, m_info.yDpi});
    Pix* grey = arrived;
    if (dpi != m_info.xDpi || dpi != m_info.yDpi) {
        grey =
            pixScale(arrived, static_cast<float>(dpi) / m_info.xDpi, static_cast<float>(dpi) / m_info.yDpi);
        pixDestroy(&arrived);
        if (grey == nullptr) return Fail("no memory for the enlarged copy of the page");
    }
    pixSetResolution(grey, dpi, dpi);
    e.api.SetImage(grey);  // takes a copy of its own
    e.api.SetSourceResolution(dpi);
    e.api.SetInputImage(grey);  // takes `grey` over; the renderer sizes the text page from it

    Monitor monitor;
    monitor.page = m_pages;
    if (m_progress) {
        monitor.progress = &m_progress;
        monitor.desc.cancel_this = &monitor;
        monitor.desc.progress_callback2 = OnProgress;
        monitor.desc.cancel = OnCancel;
    }
    OneOcrThread();
    const bool read = e.api.Recognize(m_progress ? &monitor.desc : nullptr) == 0;
    if (monitor.stopped)
        return Fail("the text recognition of page " + std::to_string(m_pages) + " was stopped");
    if (!read) return Fail("Tesseract could not read the text of page " + std::to_string(m_pages));
    if (m_progress) m_progress(m_pages, 100);
    if (!e.renderer->AddImage(&e.api))
        return Fail("the text layer of page " + std::to_string(m_pages) + " could not be written to " +
                    m_folder);
    return true;
}

bool TextLayer::Finish() {
    if (!m_engine->renderer->EndDocument() || !m_engine->renderer->happy())
        return Fail("the text layer could not be written to " + m_folder);
    m_engine->renderer.reset();  // closes the file
    return true;
}

}  // namespace lumiscan
