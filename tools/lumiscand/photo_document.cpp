/*
 * Collects a whole scan in memory and turns it into one document of cut-out photos, since the
 * cutting needs every line first. The caller goes through NewPage once, WriteLines from top to
 * bottom, then Finish, which cuts the photos and encodes them. A PDF goes straight to the
 * descriptor, one page after another. A zip takes a longer way: each photo becomes a PNG in a
 * spool, joins an archive held in memory, and only the closed archive's bytes go out.
 */
#include "photo_document.h"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fd_output.h"
#include "photo_split.h"
#include "spool.h"

namespace lumiscand {

namespace {

using lumiscan::CutResult;
using lumiscan::ImageFormat;
using lumiscan::ImageFormatInfo;
using lumiscan::Picture;

// Leaves Finish to the caller, so that one PDF writer can take several pictures in turn. The bits
// per pixel follow from the channels: 3 give 24, 1 gives 8.
bool WritePage(lumiscan::ImageWriter& w, const Picture& p, int dpi) {
    const ImageFormatInfo page{int(p.width), int(p.height), p.channels * 8, dpi, dpi};
    return w.NewPage(page) && w.WriteLines(p.pixels.data(), int(p.height), p.lineBytes);
}

// One PNG of the picture, in memory (through an anonymous file, as the encoders write to
// a file).
bool PngBytes(const Picture& p, int dpi, std::vector<unsigned char>& bytes, std::string& error) {
    auto spool = Spool::Create(error);
    if (!spool) return false;
    auto w = lumiscan::CreateImageWriter(ImageFormat::Png, spool->Fd());
    if (!w || !WritePage(*w, p, dpi) || !w->Finish()) {
        error = w ? w->Error() : "the PNG encoder could not start";
        return false;
    }
    bytes.resize(size_t(spool->Size()));
    if (spool->Read(0, reinterpret_cast<char*>(bytes.data()), bytes.size()) != long(bytes.size())) {
        error = "the PNG could not be read back";
        return false;
    }
    return true;
}

// Adds the photos to the archive as photo1.png, photo2.png ...
bool AddPhotos(zip_t* archive, const std::vector<CutResult>& cuts, int dpi, std::string& error) {
    for (size_t i = 0; i < cuts.size(); ++i) {
        std::vector<unsigned char> png;
        if (!PngBytes(cuts[i].picture, dpi, png, error)) return false;
        // The archive frees its own copy of the bytes.
        void* copy = std::malloc(png.size());
        if (copy) std::memcpy(copy, png.data(), png.size());
        // libzip reads the buffer only when the archive is closed, after png has gone out of
        // scope, so the entry needs bytes of its own. The last argument, 1, hands them to the
        // source to free.
        zip_source_t* entry = copy ? zip_source_buffer(archive, copy, png.size(), 1) : nullptr;
        const std::string name = "photo" + std::to_string(i + 1) + ".png";
        const zip_int64_t index = entry ? zip_file_add(archive, name.c_str(), entry, ZIP_FL_ENC_UTF_8) : -1;
        // The archive owns the entry only once zip_file_add has succeeded. Until then it is freed
        // here, and the copy with it; without an entry the copy itself is freed, and a null one
        // does no harm.
        if (index < 0) {
            if (entry)
                zip_source_free(entry);
            else
                std::free(copy);
            error = std::string("the zip could not take ") + name + ": " + zip_strerror(archive);
            return false;
        }
        zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0);  // PNG is compressed already
    }
    return true;
}

// The bytes of the finished archive in its memory source.
bool ArchiveBytes(zip_source_t* memory, std::vector<unsigned char>& bytes) {
    if (zip_source_open(memory) != 0) return false;
    zip_source_seek(memory, 0, SEEK_END);
    // A failed tell gives -1, which would turn into an enormous size without the clamp to 0.
    bytes.resize(size_t(std::max<zip_int64_t>(0, zip_source_tell(memory))));
    zip_source_seek(memory, 0, SEEK_SET);
    const bool ok = zip_source_read(memory, bytes.data(), bytes.size()) == zip_int64_t(bytes.size());
    zip_source_close(memory);
    return ok;
}

// The photos as a zip, built in memory and written to fd.
bool WriteZip(const std::vector<CutResult>& cuts, int dpi, int fd, std::string& error) {
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &ze);
    // On success the archive takes over the memory source; on failure the source still belongs to
    // this function, which has to free it.
    zip_t* archive = memory ? zip_open_from_source(memory, ZIP_TRUNCATE, &ze) : nullptr;
    if (!archive) {
        error = std::string("the zip could not be started: ") + zip_error_strerror(&ze);
        if (memory) zip_source_free(memory);
        zip_error_fini(&ze);
        return false;
    }
    zip_error_fini(&ze);
    zip_source_keep(memory);  // the archive's close must leave the bytes to read
    bool ok = AddPhotos(archive, cuts, dpi, error);
    if (ok && zip_close(archive) < 0) {
        error = std::string("the zip could not be finished: ") + zip_strerror(archive);
        ok = false;
    }
    // A failed zip_close leaves the archive open, so this covers both a failed add and a failed
    // close. After a successful close the handle is gone and must not be touched.
    if (!ok) zip_discard(archive);
    std::vector<unsigned char> bytes;
    if (ok && !ArchiveBytes(memory, bytes)) ok = false, error = "the zip could not be read back";
    zip_source_free(memory);
    if (!ok) return false;
    // Nothing reaches fd before the archive is complete, so a failure up to here leaves it
    // untouched.
    lumiscan::FdOutput out(fd, false);
    if (out.Write(bytes.data(), bytes.size()) && out.Flush()) return true;
    error = out.Error();
    return false;
}

class PhotoWriter : public lumiscan::ImageWriter {
public:
    PhotoWriter(bool zip, int fd) : m_zip(zip), m_fd(fd) {}

    bool NewPage(const ImageFormatInfo& info) override {
        if (m_pages > 0) return Fail("the photos are cut from one scan");
        if (info.bitsPerPixel != 24 && info.bitsPerPixel != 8)
            return Fail("photos are cut from colour and grey scans");
        if (info.xDpi <= 0 || info.xDpi != info.yDpi)
            return Fail("photos are cut from scans of one resolution both ways");
        m_scan = Picture::Blank(info.width, info.height, info.bitsPerPixel / 8);
        m_dpi = info.xDpi;
        m_lines = 0;
        ++m_pages;
        return true;
    }
    bool WriteLines(const unsigned char* lines, int n, long stride) override {
        if (m_pages == 0 || m_lines + n > m_scan.height) return Fail("more lines than the scan holds");
        // Rows in the caller's buffer lie stride bytes apart and may carry padding; a colour row
        // 1000 pixels wide copies 3000 bytes whatever the stride.
        for (int i = 0; i < n; ++i)
            std::memcpy(m_scan.Line(m_lines + i), lines + i * stride, size_t(m_scan.width * m_scan.channels));
        m_lines += n;
        return true;
    }
    bool Finish() override {
        if (m_pages == 0 || m_lines != m_scan.height) return Fail("the scan ended early");
        const std::vector<CutResult> cuts = lumiscan::CutPhotosFromScan(m_scan, m_dpi);
        if (cuts.empty()) return Fail("no photo was found on the glass");
        std::string error;
        if (m_zip) return WriteZip(cuts, m_dpi, m_fd, error) || Fail(error);
        auto pdf = lumiscan::CreateImageWriter(ImageFormat::Pdf, m_fd);
        if (!pdf) return Fail("the PDF encoder could not start");
        for (const CutResult& c : cuts)
            if (!WritePage(*pdf, c.picture, m_dpi)) return Fail(pdf->Error());
        return pdf->Finish() || Fail(pdf->Error());
    }
    int Pages() const override { return m_pages; }

private:
    bool m_zip;
    int m_fd;
    int m_dpi = 0, m_pages = 0;
    Picture m_scan;
};

}  // namespace

std::unique_ptr<lumiscan::ImageWriter> CreatePhotoWriter(bool zip, int fd) {
    return std::make_unique<PhotoWriter>(zip, fd);
}

}  // namespace lumiscand
