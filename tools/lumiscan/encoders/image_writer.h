// Streaming image encoders: lines go to the file as they arrive, so memory does not
// grow with the page. Shared by lumiscan and the network scanning daemon.
//
//   auto writer = lumiscan::CreateImageWriter(lumiscan::ImageFormat::Png, fd);
//   writer->NewPage({width, height, 24, 300, 300});
//   while (...) writer->WriteLines(lines, n, stride);   // top line first, RGB bytes
//   bool ok = writer->Finish();
//
// Every format that can carry a colour profile carries one (see SetProfile).
//
// Lines are given top first; 24-bit pixels as red, green, blue bytes; 8-bit pixels as
// grey levels; 1-bit pixels packed from the most significant bit with a set bit white
// (what the scan service delivers into memory). PDF and TIFF take several pages: call
// NewPage again after the last line of a page.
//
// A page that ends before its height (a scan that failed half-way) is still closed as a
// readable image: TIFF, PDF, and PNM or BMP on a seekable output get the height that
// arrived; PNG and JPEG, whose height is already written, are filled up with white.
// Finish() then returns false and Error() says how many lines arrived.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumiscan {

enum class ImageFormat { Pnm, Tiff, Png, Jpeg, Pdf, Bmp };

struct ImageFormatInfo {
    int width = 0, height = 0;
    int bitsPerPixel = 24;  // 1, 8 or 24
    int xDpi = 0, yDpi = 0;
};

// "pnm", "tiff" (or "tif"), "png", "jpeg" (or "jpg"), "pdf", "bmp", any case.
std::optional<ImageFormat> ParseImageFormat(std::string_view name);
// The format a file name's extension asks for (".pbm", ".pgm", ".ppm" count as PNM).
std::optional<ImageFormat> GuessImageFormat(std::string_view path);
// "pnm", "tiff", "png", "jpeg", "pdf", "bmp".
const char* ImageFormatName(ImageFormat format);
// The file extension without the dot; PNM's depends on the pixels: pbm, pgm, ppm.
std::string ImageFormatExtension(ImageFormat format, int bitsPerPixel = 24);
// PDF and TIFF keep several pages in one file.
bool IsMultiPageFormat(ImageFormat format);

// Reports the reading of a page's text: the page (from 1) and how far, 0 to 100. Returns
// false to stop the reading (the writer then fails).
using OcrProgress = std::function<bool(int page, int percent)>;

// What a PDF carries beyond its page images; other formats ignore it.
struct PdfOptions {
    // An invisible text layer under each page image, read by Tesseract in these languages
    // ("eng+deu"); empty: none. Each page is read when it is closed.
    std::string ocrLanguages;
    // PDF/A-2b: the archive identification in XMP metadata and an sRGB output intent.
    bool pdfa = false;
    OcrProgress ocrProgress;
};

class ImageWriter {
public:
    virtual ~ImageWriter() = default;
    ImageWriter(const ImageWriter&) = delete;
    ImageWriter& operator=(const ImageWriter&) = delete;

    // Starts a page (the first one too). False for a bad description, for a second page
    // of a single-page format, or when the output failed.
    virtual bool NewPage(const ImageFormatInfo& info) = 0;
    // n lines, top first, each `stride` bytes from the next. False on an output error or
    // on more lines than the page holds.
    virtual bool WriteLines(const unsigned char* topFirstLines, int n, long stride) = 0;
    // Closes the last page and the file. True when every page got all its lines and
    // everything reached the output.
    virtual bool Finish() = 0;

    // Lines written to the current page.
    long LinesWritten() const { return m_lines; }
    // Pages begun so far, the current one included.
    virtual int Pages() const = 0;
    // What went wrong, for a message; empty when nothing did.
    const std::string& Error() const { return m_error; }

    // The ICC profile of the pages begun after this call, where the format has a place
    // for one (PNG, TIFF, JPEG, PDF; PNM and BMP have none). Null: sRGB for colour, grey
    // gamma 2.2 for grey and line art (the default). It must describe the pixels: RGB
    // for 24 bits, grey for 8 and 1. `embed` false: no profile at all (an image inside
    // another file that carries the profile itself).
    void SetProfile(std::shared_ptr<const std::vector<unsigned char>> profile, bool embed = true) {
        m_profile = std::move(profile);
        m_embedProfile = embed;
    }

protected:
    ImageWriter() = default;
    bool Fail(std::string message) {
        if (m_error.empty()) m_error = std::move(message);
        return false;
    }
    // The profile a page of `bitsPerPixel` carries; null when it carries none. The
    // shared form keeps a given profile alive for a writer that holds pages until the end.
    std::shared_ptr<const std::vector<unsigned char>> SharedProfileFor(int bitsPerPixel) const;
    const std::vector<unsigned char>* ProfileFor(int bitsPerPixel) const {
        return SharedProfileFor(bitsPerPixel).get();
    }

    long m_lines = 0;
    std::string m_error;

private:
    std::shared_ptr<const std::vector<unsigned char>> m_profile;
    bool m_embedProfile = true;
};

// A writer on an open file descriptor, which stays open and is not closed. TIFF needs a
// seekable output and goes through a temporary file on a pipe.
std::unique_ptr<ImageWriter> CreateImageWriter(ImageFormat format, int fd, const PdfOptions& pdf = {});
// A writer on a new file at `path` (created or truncated), closed by Finish() or the
// destructor. Null when the file cannot be created.
std::unique_ptr<ImageWriter> CreateImageWriter(ImageFormat format, const std::string& path,
                                               const PdfOptions& pdf = {});

}  // namespace lumiscan
