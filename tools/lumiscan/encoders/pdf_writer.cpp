// PDF through qpdf. Each page's lines are deflated as they arrive into an anonymous
// temporary file; at the end qpdf writes the document and copies every image stream
// from its file through a stream data provider, so no page is ever held in memory.
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "page_encoder.h"

namespace lumiscan {

namespace {

// As for PNG: the fastest deflate level keeps encoding a small share of the scan's time.
constexpr int kZlibLevel = 1;
constexpr size_t kChunkBytes = 64 * 1024;

class OutputPipeline final : public Pipeline {
public:
    explicit OutputPipeline(FdOutput& out) : Pipeline("lumiscan output", nullptr), m_out(out) {}
    void write(unsigned char const* data, size_t len) override {
        if (!m_out.Write(data, len)) throw std::runtime_error("output failed");
    }
    void finish() override {}

private:
    FdOutput& m_out;
};

struct Page {
    int fd = -1;  // the deflated pixels
    ImageFormatInfo info;
};

std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", v);
    return text;
}

class PdfWriter final : public PageEncoder {
public:
    explicit PdfWriter(std::unique_ptr<FdOutput> out) : PageEncoder(std::move(out), true), m_chunk(kChunkBytes) {}
    ~PdfWriter() override {
        EndDeflate();
        for (Page& page : m_pages) ::close(page.fd);
    }

private:
    bool BeginPage() override {
        Page page;
        page.fd = OpenAnonymousTempFile();
        if (page.fd < 0) return false;
        page.info = Info();
        m_pages.push_back(page);
        m_pixels = std::make_unique<FdOutput>(page.fd, false);
        m_zstream = z_stream{};
        if (deflateInit(&m_zstream, kZlibLevel) != Z_OK) return false;
        m_deflating = true;
        return true;
    }

    bool Deflate(const unsigned char* data, size_t n, int flush) {
        m_zstream.next_in = const_cast<Bytef*>(data);
        m_zstream.avail_in = static_cast<uInt>(n);
        int rc;
        do {
            m_zstream.next_out = m_chunk.data();
            m_zstream.avail_out = static_cast<uInt>(m_chunk.size());
            rc = deflate(&m_zstream, flush);
            if (rc == Z_STREAM_ERROR) return false;
            size_t produced = m_chunk.size() - m_zstream.avail_out;
            if (produced > 0 && !m_pixels->Write(m_chunk.data(), produced)) return false;
        } while (m_zstream.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        return true;
    }

    bool EncodeLines(const unsigned char* lines, int n, long stride) override {
        const long bytes = PackedLineBytes();
        if (stride == bytes) return Deflate(lines, static_cast<size_t>(bytes) * n, Z_NO_FLUSH);
        for (int k = 0; k < n; ++k)
            if (!Deflate(lines + k * stride, static_cast<size_t>(bytes), Z_NO_FLUSH)) return false;
        return true;
    }

    void EndDeflate() {
        if (m_deflating) deflateEnd(&m_zstream);
        m_deflating = false;
    }

    bool EndPage() override {
        // An image needs a line; a page that got none shows one white line.
        if (LinesWritten() == 0 && !EncodeLines(WhiteLine(), 1, 0)) return false;
        m_pages.back().info.height = static_cast<int>(std::max(1L, LinesWritten()));
        bool ok = Deflate(nullptr, 0, Z_FINISH) && m_pixels->Flush();
        EndDeflate();
        m_pixels.reset();
        return ok;
    }

    void AddPage(QPDF& pdf, const Page& page) {
        const ImageFormatInfo& info = page.info;
        const double w = info.width * 72.0 / info.xDpi, h = info.height * 72.0 / info.yDpi;
        QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf);
        image.replaceDict(QPDFObjectHandle::parse(
            "<< /Type /XObject /Subtype /Image /Width " + std::to_string(info.width) + " /Height " +
            std::to_string(info.height) + " /ColorSpace " +
            (info.bitsPerPixel == 24 ? "/DeviceRGB" : "/DeviceGray") + " /BitsPerComponent " +
            (info.bitsPerPixel == 1 ? "1" : "8") + " >>"));
        const int fd = page.fd;
        image.replaceStreamData(
            [fd](Pipeline* p) {
                std::vector<unsigned char> chunk(kChunkBytes);
                uint64_t offset = 0;
                for (long got; (got = ReadAt(fd, chunk.data(), chunk.size(), offset)) != 0; offset += got) {
                    if (got < 0) throw std::runtime_error("temporary file unreadable");
                    p->write(chunk.data(), static_cast<size_t>(got));
                }
                p->finish();
            },
            QPDFObjectHandle::newName("/FlateDecode"), QPDFObjectHandle::newNull());
        QPDFObjectHandle contents = QPDFObjectHandle::newStream(
            &pdf, "q " + Number(w) + " 0 0 " + Number(h) + " 0 0 cm /Im0 Do Q\n");
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
        xobjects.replaceKey("/Im0", image);
        resources.replaceKey("/XObject", xobjects);
        QPDFObjectHandle dict = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 " + Number(w) + " " +
                                                        Number(h) + "] >>");
        dict.replaceKey("/Resources", resources);
        dict.replaceKey("/Contents", contents);
        QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(dict)), false);
    }

    bool EndFile() override {
        try {
            QPDF pdf;
            pdf.emptyPDF();
            for (const Page& page : m_pages) AddPage(pdf, page);
            OutputPipeline pipe(Out());
            QPDFWriter writer(pdf);
            writer.setOutputPipeline(&pipe);
            // The pixels are deflated already: copy them, never decode and compress again.
            writer.setDecodeLevel(qpdf_dl_none);
            // The same pages give the same bytes, to a file or a pipe.
            writer.setDeterministicID(true);
            writer.write();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    std::vector<Page> m_pages;
    std::unique_ptr<FdOutput> m_pixels;
    z_stream m_zstream{};
    bool m_deflating = false;
    std::vector<unsigned char> m_chunk;
};

}  // namespace

std::unique_ptr<ImageWriter> MakePdfWriter(std::unique_ptr<FdOutput> out) {
    return std::make_unique<PdfWriter>(std::move(out));
}

}  // namespace lumiscan
