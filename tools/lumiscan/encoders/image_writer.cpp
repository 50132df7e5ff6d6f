/*
 * Maps format names and file extensions to formats and creates the matching writer on top of an
 * FdOutput. One name table serves parsing, guessing and naming, and its order matters to them. It
 * also settles which ICC profile a writer embeds.
 */
#include "image_writer.h"

#include <cctype>

#include <fcntl.h>
#include <unistd.h>

#include "icc_profile.h"
#include "page_encoder.h"
#include "platform/syscalls.h"

namespace lumiscan {

namespace {

struct FormatName {
    const char* name;
    ImageFormat format;
};

// The first name of each format is its own; the others are accepted spellings.
constexpr FormatName kNames[] = {
    {"pnm", ImageFormat::Pnm},   {"tiff", ImageFormat::Tiff}, {"png", ImageFormat::Png},
    {"jpeg", ImageFormat::Jpeg}, {"pdf", ImageFormat::Pdf},   {"bmp", ImageFormat::Bmp},
    {"tif", ImageFormat::Tiff},  {"jpg", ImageFormat::Jpeg},  {"pbm", ImageFormat::Pnm},
    {"pgm", ImageFormat::Pnm},   {"ppm", ImageFormat::Pnm},
};

// Compares ASCII names without regard to case. The casts matter because tolower is undefined for
// negative char values.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::unique_ptr<ImageWriter> Make(ImageFormat format, std::unique_ptr<FdOutput> out, const PdfOptions& pdf) {
    switch (format) {
        case ImageFormat::Pnm: return MakePnmWriter(std::move(out));
        case ImageFormat::Tiff: return MakeTiffWriter(std::move(out));
        case ImageFormat::Png: return MakePngWriter(std::move(out));
        case ImageFormat::Jpeg: return MakeJpegWriter(std::move(out));
        case ImageFormat::Pdf: return MakePdfWriter(std::move(out), pdf);
        case ImageFormat::Bmp: return MakeBmpWriter(std::move(out));
    }
    // Reached only by a value outside the enum; callers then get null, as when the output cannot
    // be opened.
    return nullptr;
}

}  // namespace

// The bound of 8 is tied to the order of kNames: six main names, then tif and jpg. A new spelling
// put among them moves jpg out of reach unless the bound grows too.
std::optional<ImageFormat> ParseImageFormat(std::string_view name) {
    // pbm, pgm and ppm name a PNM by its file extension only.
    for (size_t i = 0; i < 8; ++i)
        if (EqualNoCase(name, kNames[i].name)) return kNames[i].format;
    return std::nullopt;
}

std::optional<ImageFormat> GuessImageFormat(std::string_view path) {
    size_t dot = path.rfind('.');
    // A slash after the last dot means the dot belongs to a folder: "scans.d/page" has no
    // extension, while "a.b/page.TIF" gives Tiff.
    if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return std::nullopt;
    std::string_view ext = path.substr(dot + 1);
    for (const FormatName& n : kNames)
        if (EqualNoCase(ext, n.name)) return n.format;
    return std::nullopt;
}

const char* ImageFormatName(ImageFormat format) {
    // Returns the first match, so each format's main name must stay ahead of its other spellings:
    // Tiff gives "tiff", not "tif".
    for (const FormatName& n : kNames)
        if (n.format == format) return n.name;
    return "";
}

std::string ImageFormatExtension(ImageFormat format, int bitsPerPixel) {
    if (format == ImageFormat::Pnm) return bitsPerPixel == 1 ? "pbm" : bitsPerPixel == 8 ? "pgm" : "ppm";
    if (format == ImageFormat::Jpeg) return "jpg";
    return ImageFormatName(format);
}

bool IsMultiPageFormat(ImageFormat format) {
    return format == ImageFormat::Pdf || format == ImageFormat::Tiff;
}

std::shared_ptr<const std::vector<unsigned char>> ImageWriter::SharedProfileFor(int bitsPerPixel) const {
    // Null means embed nothing. Otherwise a profile that was set wins over the default for the
    // depth.
    if (!m_embedProfile) return nullptr;
    if (m_profile) return m_profile;
    // The built-in profiles live as long as the program: a pointer that owns nothing.
    return {std::shared_ptr<const std::vector<unsigned char>>(), &DefaultProfileFor(bitsPerPixel)};
}

std::unique_ptr<ImageWriter> CreateImageWriter(ImageFormat format, int fd, const PdfOptions& pdf) {
    if (fd < 0) return nullptr;
    // The descriptor is not owned: the caller still has to close it after the writer is done.
    return Make(format, std::make_unique<FdOutput>(fd, false), pdf);
}

std::unique_ptr<ImageWriter> CreateImageWriter(ImageFormat format, const std::string& path,
                                               const PdfOptions& pdf) {
    // Opened for reading as well as writing, so that FdOutput::Readable() holds for files created
    // here. An existing file is emptied at once, before any page arrives.
    int fd = lumikit::platform::sys::Open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    return Make(format, std::make_unique<FdOutput>(fd, true), pdf);
}

}  // namespace lumiscan
