// TIFF through libtiff, uncompressed (the fastest to write and what scanning tools
// conventionally produce), with the resolution tags and the colour profile (tag 34675);
// several pages in one file.
// libtiff needs to seek and read back: a pipe (or a write-only file) gets the file by way of an anonymous
// temporary file.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <tiffio.h>

#include "page_encoder.h"
#include "platform/syscalls.h"

namespace lumiscan {

namespace {

constexpr long kStripBytes = 64 * 1024;

void QuietHandler(const char*, const char*, va_list) {}

// libtiff's file calls, through the platform's system-call seam like every other write of
// the tool: a full disk or a failing file system shows the same way in every format.
namespace sys = lumikit::platform::sys;
int Fd(thandle_t handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)); }
tmsize_t ReadProc(thandle_t h, void* data, tmsize_t n) {
    return sys::Read(Fd(h), data, static_cast<size_t>(n));
}
tmsize_t WriteProc(thandle_t h, void* data, tmsize_t n) {
    return sys::Write(Fd(h), data, static_cast<size_t>(n));
}
toff_t SeekProc(thandle_t h, toff_t offset, int whence) {
    return static_cast<toff_t>(sys::Lseek(Fd(h), static_cast<off_t>(offset), whence));
}
// The descriptor stays with its owner (the output, or the spool), which closes it.
int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) {
    struct stat st {};
    return sys::Fstat(Fd(h), &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
}
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

class TiffWriter final : public PageEncoder {
public:
    explicit TiffWriter(std::unique_ptr<FdOutput> out) : PageEncoder(std::move(out), true) {
        // Messages would go to stderr from inside the library; failures are reported by result.
        TIFFSetErrorHandler(QuietHandler);
        TIFFSetWarningHandler(QuietHandler);
    }
    ~TiffWriter() override {
        if (m_tiff) TIFFClose(m_tiff);
        if (m_spool >= 0) ::close(m_spool);
    }

private:
    bool Open() {
        int fd;
        // libtiff reads back what it wrote to link the pages.
        if (Out().Seekable() && Out().Readable()) {
            fd = Out().Fd();
        } else {
            m_spool = OpenAnonymousTempFile();
            fd = m_spool;
        }
        if (fd < 0) return Fail(TempFileError());
        m_tiff = TIFFClientOpen("output", "w", reinterpret_cast<thandle_t>(static_cast<intptr_t>(fd)),
                                ReadProc, WriteProc, SeekProc, CloseProc, SizeProc, MapProc, UnmapProc);
        return m_tiff != nullptr || SystemError();
    }

    // The file opens with the first page; the page's fields are set with its first line,
    // so that a page that never gets one leaves no trace in the file.
    bool BeginPage() override {
        m_fieldsSet = false;
        return m_tiff != nullptr || Open();
    }

    bool AbandonPage() override { return !m_fieldsSet; }

    bool SetFields() {
        m_fieldsSet = true;
        const ImageFormatInfo& info = Info();
        const int samples = info.bitsPerPixel == 24 ? 3 : 1;
        const uint32_t rowsPerStrip =
            static_cast<uint32_t>(std::max(1L, kStripBytes / std::max(1L, PackedLineBytes())));
        bool ok = TIFFSetField(m_tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(info.width)) &&
                  TIFFSetField(m_tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(info.height)) &&
                  TIFFSetField(m_tiff, TIFFTAG_BITSPERSAMPLE, info.bitsPerPixel == 1 ? 1 : 8) &&
                  TIFFSetField(m_tiff, TIFFTAG_SAMPLESPERPIXEL, samples) &&
                  TIFFSetField(m_tiff, TIFFTAG_PHOTOMETRIC,
                               samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
                  TIFFSetField(m_tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(m_tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
                  TIFFSetField(m_tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip) &&
                  TIFFSetField(m_tiff, TIFFTAG_XRESOLUTION, static_cast<float>(info.xDpi)) &&
                  TIFFSetField(m_tiff, TIFFTAG_YRESOLUTION, static_cast<float>(info.yDpi)) &&
                  TIFFSetField(m_tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        if (const std::vector<unsigned char>* icc = Profile(); ok && icc)
            ok = TIFFSetField(m_tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(icc->size()), icc->data());
        if (ok && PageCount() > 1) {
            ok = TIFFSetField(m_tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
                 TIFFSetField(m_tiff, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(PageCount() - 1),
                              static_cast<uint16_t>(0));
        }
        return ok;
    }

    bool EncodeLines(const unsigned char* lines, int n, long stride) override {
        if (!m_fieldsSet && !SetFields()) return false;
        for (int k = 0; k < n; ++k) {
            // libtiff does not change the line it is given when nothing is compressed.
            auto* line = const_cast<unsigned char*>(lines + k * stride);
            if (TIFFWriteScanline(m_tiff, line, static_cast<uint32_t>(LinesWritten() + k), 0) < 0)
                return SystemError();
        }
        return true;
    }

    bool EndPage() override {
        if (LinesWritten() < Info().height) {
            // A page cut short keeps the lines it has: the strips past them are never written.
            // A page with no line at all gets one white line: TIFF has no empty image.
            if (LinesWritten() == 0 && !EncodeLines(WhiteLine(), 1, 0)) return false;
            if (!TIFFSetField(m_tiff, TIFFTAG_IMAGELENGTH,
                              static_cast<uint32_t>(std::max(1L, LinesWritten()))))
                return false;
        }
        return TIFFWriteDirectory(m_tiff) == 1 || SystemError();
    }

    bool EndFile() override {
        TIFF* tiff = m_tiff;
        m_tiff = nullptr;
        TIFFClose(tiff);  // the directory is already out; this only releases
        return m_spool < 0 || CopyFileTo(m_spool, Out());
    }

    // What the system said when libtiff's last file call failed.
    bool SystemError() { return Fail(std::string("write: ") + std::strerror(errno)); }

    TIFF* m_tiff = nullptr;
    int m_spool = -1;
    bool m_fieldsSet = false;
};

}  // namespace

std::unique_ptr<ImageWriter> MakeTiffWriter(std::unique_ptr<FdOutput> out) {
    return std::make_unique<TiffWriter>(std::move(out));
}

}  // namespace lumiscan
