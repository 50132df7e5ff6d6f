// JPEG through libjpeg-turbo, the colour profile in APP2 markers. JPEG has no 1-bit form:
// line art is widened to grey levels (and carries the grey profile).
#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include "page_encoder.h"

namespace lumiscan {

namespace {

constexpr int kQuality = 90;
constexpr size_t kChunkBytes = 64 * 1024;

// `pub` must stay the first member: libjpeg passes back only a pointer to it, and the handlers
// cast that pointer to the whole struct to reach `jump`.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

// libjpeg expects its error exit not to return. The jump lands in whichever of BeginPage,
// EncodeLines or EndPage is running, and that method returns false.
void OnError(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1); }

void OnMessage(j_common_ptr) {}  // warnings are not the user's business

// The compressed bytes go to the FdOutput in chunks.
struct Destination {
    jpeg_destination_mgr pub;
    FdOutput* out;
    std::vector<JOCTET> chunk;
};

void InitDestination(j_compress_ptr info) {
    auto* d = reinterpret_cast<Destination*>(info->dest);
    d->pub.next_output_byte = d->chunk.data();
    d->pub.free_in_buffer = d->chunk.size();
}

// libjpeg has no way back from a failed write but its error exit.
[[noreturn]] void OutputFailed(j_compress_ptr info) {
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// The whole chunk is written and `free_in_buffer` ignored, because libjpeg calls this only when
// the buffer is full and need not have updated the counters.
boolean EmptyBuffer(j_compress_ptr info) {
    auto* d = reinterpret_cast<Destination*>(info->dest);
    if (!d->out->Write(d->chunk.data(), d->chunk.size())) OutputFailed(info);
    InitDestination(info);
    return TRUE;
}

// Writes just the filled part of the last chunk: with 65,000 of 65,536 bytes free, 536 go out.
void TermDestination(j_compress_ptr info) {
    auto* d = reinterpret_cast<Destination*>(info->dest);
    size_t n = d->chunk.size() - d->pub.free_in_buffer;
    if (!d->out->Write(d->chunk.data(), n)) OutputFailed(info);
}

class JpegWriter final : public PageEncoder {
public:
    explicit JpegWriter(std::unique_ptr<FdOutput> out) : PageEncoder(std::move(out), false) {
        m_cinfo.err = jpeg_std_error(&m_jpegError.pub);
        m_jpegError.pub.error_exit = OnError;
        m_jpegError.pub.output_message = OnMessage;
        jpeg_create_compress(&m_cinfo);
        m_dest.pub.init_destination = InitDestination;
        m_dest.pub.empty_output_buffer = EmptyBuffer;
        m_dest.pub.term_destination = TermDestination;
        m_dest.out = &Out();
        m_dest.chunk.resize(kChunkBytes);
        // Set after jpeg_create_compress, which clears the struct except for its error manager.
        m_cinfo.dest = &m_dest.pub;
    }
    ~JpegWriter() override { jpeg_destroy_compress(&m_cinfo); }

private:
    bool BeginPage() override {
        if (setjmp(m_jpegError.jump)) return false;
        const ImageFormatInfo& info = Info();
        m_cinfo.image_width = static_cast<JDIMENSION>(info.width);
        m_cinfo.image_height = static_cast<JDIMENSION>(info.height);
        m_cinfo.input_components = info.bitsPerPixel == 24 ? 3 : 1;
        m_cinfo.in_color_space = info.bitsPerPixel == 24 ? JCS_RGB : JCS_GRAYSCALE;
        // Needs the input colour space set above, and resets quality and density, so those follow
        // it.
        jpeg_set_defaults(&m_cinfo);
        jpeg_set_quality(&m_cinfo, kQuality, TRUE);
        m_cinfo.density_unit = 1;  // dots per inch
        // NewPage refuses more than 65,535 dpi, so the narrowing loses nothing.
        m_cinfo.X_density = static_cast<UINT16>(info.xDpi);
        m_cinfo.Y_density = static_cast<UINT16>(info.yDpi);
        m_cinfo.write_JFIF_header = TRUE;
        // Writes the start of the file; the profile markers must come after this call and before
        // the first scanline.
        jpeg_start_compress(&m_cinfo, TRUE);
        // In APP2 markers, split as the ICC convention for JPEG says.
        if (const std::vector<unsigned char>* icc = Profile())
            jpeg_write_icc_profile(&m_cinfo, icc->data(), static_cast<unsigned>(icc->size()));
        return true;
    }

    bool EncodeLines(const unsigned char* lines, int n, long stride) override {
        // Set anew in each method, since a jump into a function that has returned is undefined.
        if (setjmp(m_jpegError.jump)) return false;
        const bool widen = Info().bitsPerPixel == 1;
        unsigned char* row = Row().data();
        for (int k = 0; k < n; ++k) {
            const unsigned char* src = lines + k * stride;
            if (widen) {
                // Pixel 10, for example, is byte 1 under mask 0x20; a set bit gives 255, white.
                for (int x = 0; x < Info().width; ++x) row[x] = (src[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
                src = row;
            }
            JSAMPROW rows[1] = {const_cast<JSAMPROW>(src)};
            jpeg_write_scanlines(&m_cinfo, rows, 1);
        }
        return true;
    }

    bool EndPage() override {
        // jpeg_finish_compress raises an error if scanlines are missing. Padding runs before the
        // setjmp below because it goes through EncodeLines, which overwrites the shared jump
        // buffer.
        if (!PadWithWhite()) return false;
        if (setjmp(m_jpegError.jump)) return false;
        jpeg_finish_compress(&m_cinfo);
        return true;
    }

    // Holds pointers to the two members below, so the object must stay at one address.
    jpeg_compress_struct m_cinfo{};
    ErrorManager m_jpegError{};
    Destination m_dest{};
};

}  // namespace

std::unique_ptr<ImageWriter> MakeJpegWriter(std::unique_ptr<FdOutput> out) {
    return std::make_unique<JpegWriter>(std::move(out));
}

}  // namespace lumiscan
