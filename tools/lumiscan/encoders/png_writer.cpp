// PNG through libpng. Colour, grey and line art are already in PNG's own sample order
// (RGB, grey, 1-bit grey with a set bit white), so lines go to libpng as they are. The
// colour profile goes into an iCCP chunk.
#include <csetjmp>

#include <png.h>

#include "page_encoder.h"

namespace lumiscan {

namespace {

// Scanned pages are noisy and big; the fastest deflate level with the "sub" filter
// keeps encoding a small share of the scan's own time and still halves most pages.
constexpr int kZlibLevel = 1;

void WriteToOutput(png_structp png, png_bytep data, size_t n) {
    auto* out = static_cast<FdOutput*>(png_get_io_ptr(png));
    if (!out->Write(data, n)) png_error(png, "output failed");
}

void FlushOutput(png_structp) {}

class PngWriter final : public PageEncoder {
public:
    explicit PngWriter(std::unique_ptr<FdOutput> out) : PageEncoder(std::move(out), false) {}
    ~PngWriter() override { Destroy(); }

private:
    void Destroy() {
        if (m_png) png_destroy_write_struct(&m_png, &m_info);
        m_png = nullptr;
        m_info = nullptr;
    }

    bool BeginPage() override {
        m_png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        if (!m_png) return false;
        m_info = png_create_info_struct(m_png);
        if (!m_info) return false;
        return StartImage();
    }

    bool StartImage() {
        if (setjmp(png_jmpbuf(m_png))) return false;
        const ImageFormatInfo& info = Info();
        png_set_write_fn(m_png, &Out(), WriteToOutput, FlushOutput);
        png_set_IHDR(m_png, m_info, static_cast<png_uint_32>(info.width),
                     static_cast<png_uint_32>(info.height), info.bitsPerPixel == 1 ? 1 : 8,
                     info.bitsPerPixel == 24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_pHYs(m_png, m_info, static_cast<png_uint_32>(info.xDpi / 0.0254 + 0.5),
                     static_cast<png_uint_32>(info.yDpi / 0.0254 + 0.5), PNG_RESOLUTION_METER);
        if (const std::vector<unsigned char>* icc = Profile()) {
            png_set_iCCP(m_png, m_info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, icc->data(),
                         static_cast<png_uint_32>(icc->size()));
            // libpng leaves out a profile it finds unfit for the pixels rather than failing.
            if (!png_get_valid(m_png, m_info, PNG_INFO_iCCP))
                return Fail("libpng refused the colour profile");
        }
        png_set_compression_level(m_png, kZlibLevel);
        png_set_filter(m_png, PNG_FILTER_TYPE_BASE,
                       info.bitsPerPixel == 1 ? PNG_FILTER_NONE : PNG_FILTER_SUB);
        png_write_info(m_png, m_info);
        return true;
    }

    bool EncodeLines(const unsigned char* lines, int n, long stride) override {
        if (setjmp(png_jmpbuf(m_png))) return false;
        for (int k = 0; k < n; ++k) png_write_row(m_png, const_cast<png_bytep>(lines + k * stride));
        return true;
    }

    bool EndPage() override {
        if (!PadWithWhite()) return false;
        bool ok = WriteEnd();
        Destroy();
        return ok;
    }

    bool WriteEnd() {
        if (setjmp(png_jmpbuf(m_png))) return false;
        png_write_end(m_png, m_info);
        return true;
    }

    png_structp m_png = nullptr;
    png_infop m_info = nullptr;
};

}  // namespace

std::unique_ptr<ImageWriter> MakePngWriter(std::unique_ptr<FdOutput> out) {
    return std::make_unique<PngWriter>(std::move(out));
}

}  // namespace lumiscan
