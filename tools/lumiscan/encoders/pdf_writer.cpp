// PDF through qpdf. Each page is a column of image strips, each strip a stream of its
// own: JPEG (libjpeg-turbo) for colour and grey, as scanned documents are usually kept,
// deflate for line art and halftone. The strips are encoded as the lines arrive into an
// anonymous temporary file; at the end qpdf writes the document and copies each strip
// from its file through a stream data provider. qpdf holds one stream at a time, so
// memory stays at one strip whatever the size of the page. The pixels' colour profile is
// an ICCBased colour space, once in the file.
//
// With OCR, each page also goes as grey lines to a text layer (ocr_layer.h), read when
// the page closes; at the end its text pages lie under the page images as form XObjects.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

// JSON first: clang wants the type complete where the other headers use it.
#include <qpdf/JSON.hh>
#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "icc_profile.h"
#include "ocr_layer.h"
#include "page_encoder.h"

namespace lumiscan {

namespace {

constexpr int kZlibLevel = 1;
constexpr size_t kChunkBytes = 64 * 1024;
// About 1 MB of pixels per strip, in whole JPEG blocks of 16 lines.
constexpr long kStripBytes = 1L << 20;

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

struct Strip {
    uint64_t offset = 0, length = 0;
    int lines = 0;  // as the stream holds them
};

struct Page {
    int fd = -1;  // the encoded strips, one after the other
    ImageFormatInfo info;
    std::shared_ptr<const std::vector<unsigned char>> icc;  // the page's profile; null: none
    bool jpeg = false;
    std::vector<Strip> strips;
};

std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", v);
    return text;
}

// The pages' colour spaces: each profile once in the file as an ICCBased space, which
// every page and strip with that profile shares; the device space without a profile.
class ColourSpaces {
public:
    QPDFObjectHandle For(QPDF& pdf, const Page& page) {
        const bool colour = page.info.bitsPerPixel == 24;
        const std::vector<unsigned char>* icc = page.icc.get();
        if (icc == nullptr) return QPDFObjectHandle::newName(colour ? "/DeviceRGB" : "/DeviceGray");
        for (const auto& [bytes, space] : m_made)
            if (bytes == icc) return space;
        QPDFObjectHandle stream = QPDFObjectHandle::newStream(
            &pdf, std::string(reinterpret_cast<const char*>(icc->data()), icc->size()));
        stream.getDict().replaceKey("/N", QPDFObjectHandle::newInteger(colour ? 3 : 1));
        stream.getDict().replaceKey("/Alternate",
                                    QPDFObjectHandle::newName(colour ? "/DeviceRGB" : "/DeviceGray"));
        QPDFObjectHandle space = pdf.makeIndirectObject(
            QPDFObjectHandle::newArray({QPDFObjectHandle::newName("/ICCBased"), stream}));
        m_made.emplace_back(icc, space);
        return space;
    }

private:
    std::vector<std::pair<const std::vector<unsigned char>*, QPDFObjectHandle>> m_made;
};

class PdfWriter final : public PageEncoder {
public:
    PdfWriter(std::unique_ptr<FdOutput> out, PdfOptions options)
        : PageEncoder(std::move(out), true), m_options(std::move(options)), m_chunk(kChunkBytes) {}
    ~PdfWriter() override {
        EndDeflate();
        m_jpeg.reset();
        for (Page& page : m_pages) ::close(page.fd);
    }

private:
    Page& Current() { return m_pages.back(); }

    bool BeginPage() override {
        Page page;
        page.fd = OpenAnonymousTempFile();
        if (page.fd < 0) return Fail(TempFileError());
        page.info = Info();
        page.jpeg = Info().bitsPerPixel != 1;
        page.icc = SharedProfileFor(Info().bitsPerPixel);
        m_pages.push_back(page);
        m_stripLines =
            static_cast<int>(std::max(16L, kStripBytes / std::max(1L, PackedLineBytes())) / 16 * 16);
        m_inStrip = -1;
        m_pageHeight = Info().height;
        return BeginTextPage();
    }

    bool AbandonPage() override {
        ::close(Current().fd);
        m_pages.pop_back();
        if (m_text) m_text->DropPage();
        return true;
    }

    // The text layer is made with the first page, so that a writer without pages costs
    // no Tesseract.
    bool BeginTextPage() {
        if (m_options.ocrLanguages.empty()) return true;
        if (!m_text) {
            std::string error;
            m_text = TextLayer::Create(m_options.ocrLanguages, m_options.ocrProgress, error);
            if (!m_text) return Fail(error);
        }
        m_text->BeginPage(Info());
        return true;
    }

    // `encoded`: the page's lines before this strip. Inside one EncodeLines call the
    // page's own count has not moved on yet, so the caller says where the strip begins.
    bool StartStrip(long encoded) {
        Page& page = Current();
        Strip strip;
        strip.offset = FileSize(page.fd);
        strip.lines = static_cast<int>(std::min<long>(m_stripLines, m_pageHeight - encoded));
        page.strips.push_back(strip);
        m_inStrip = 0;
        if (page.jpeg) {
            m_jpeg = CreateImageWriter(ImageFormat::Jpeg, page.fd);
            ImageFormatInfo part = Info();
            part.height = strip.lines;
            if (m_jpeg) m_jpeg->SetProfile(nullptr, false);  // the image's colour space carries it
            return m_jpeg && m_jpeg->NewPage(part);
        }
        m_pixels = std::make_unique<FdOutput>(page.fd, false);
        m_zstream = z_stream{};
        if (deflateInit(&m_zstream, kZlibLevel) != Z_OK) return false;
        m_deflating = true;
        return true;
    }

    // Closes the strip; a JPEG strip cut short is filled up with white.
    bool EndStrip() {
        Page& page = Current();
        bool ok;
        if (page.jpeg) {
            // A strip cut short is padded and still good; only a failed output is not.
            ok = m_jpeg->Finish() || m_jpeg->Error().find(" lines") != std::string::npos;
            m_jpeg.reset();
        } else {
            page.strips.back().lines = m_inStrip;
            ok = Deflate(nullptr, 0, Z_FINISH) && m_pixels->Flush();
            EndDeflate();
            m_pixels.reset();
        }
        page.strips.back().length = FileSize(page.fd) - page.strips.back().offset;
        m_inStrip = -1;
        return ok;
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

    void EndDeflate() {
        if (m_deflating) deflateEnd(&m_zstream);
        m_deflating = false;
    }

    bool EncodeLines(const unsigned char* lines, int n, long stride) override {
        if (m_text) m_text->AddLines(lines, n, stride);
        const long bytes = PackedLineBytes();
        for (int k = 0; k < n;) {
            if (m_inStrip < 0 || m_inStrip == Current().strips.back().lines) {
                if (m_inStrip >= 0 && !EndStrip()) return false;
                if (!StartStrip(LinesWritten() + k)) return false;
            }
            const int take = std::min(n - k, Current().strips.back().lines - m_inStrip);
            const unsigned char* src = lines + k * stride;
            bool ok;
            if (Current().jpeg) {
                ok = m_jpeg->WriteLines(src, take, stride);
            } else {
                ok = true;
                for (int i = 0; i < take && ok; ++i)
                    ok = Deflate(src + i * stride, static_cast<size_t>(bytes), Z_NO_FLUSH);
            }
            if (!ok) return false;
            m_inStrip += take;
            k += take;
        }
        return true;
    }

    bool EndPage() override {
        // An image needs a line; a page that got none shows one white line.
        if (LinesWritten() == 0) {
            m_pageHeight = 1;
            if (!EncodeLines(WhiteLine(), 1, 0)) return false;
        }
        if (m_inStrip >= 0 && !EndStrip()) return false;
        int height = 0;
        for (const Strip& s : Current().strips) height += s.lines;
        Current().info.height = height;
        return !m_text || m_text->EndPage(height) || Fail(m_text->Error());
    }

    static QPDFObjectHandle StripImage(QPDF& pdf, const Page& page, const Strip& strip,
                                       QPDFObjectHandle colourSpace) {
        const ImageFormatInfo& info = page.info;
        QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf);
        image.replaceDict(QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Image /Width " +
                                                  std::to_string(info.width) + " /Height " +
                                                  std::to_string(strip.lines) + " /BitsPerComponent " +
                                                  (info.bitsPerPixel == 1 ? "1" : "8") + " >>"));
        image.getDict().replaceKey("/ColorSpace", colourSpace);
        const int fd = page.fd;
        const uint64_t begin = strip.offset, end = strip.offset + strip.length;
        image.replaceStreamData(
            [fd, begin, end](Pipeline* p) {
                std::vector<unsigned char> chunk(kChunkBytes);
                for (uint64_t at = begin; at < end;) {
                    long got = ReadAt(fd, chunk.data(), std::min<uint64_t>(chunk.size(), end - at), at);
                    if (got <= 0) throw std::runtime_error("temporary file unreadable");
                    p->write(chunk.data(), static_cast<size_t>(got));
                    at += static_cast<uint64_t>(got);
                }
                p->finish();
            },
            QPDFObjectHandle::newName(page.jpeg ? "/DCTDecode" : "/FlateDecode"),
            QPDFObjectHandle::newNull());
        return image;
    }

    // The content that draws text page `index` of `text`, a form XObject named /Text in
    // `xobjects`, over a w x h point page (the sizes agree but for rounding).
    static std::string TextUnderlay(QPDF& pdf, QPDF* text, size_t index, double w, double h,
                                    QPDFObjectHandle& xobjects) {
        if (text == nullptr) return {};
        std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(*text).getAllPages();
        if (index >= pages.size()) throw std::runtime_error("the text layer lacks a page");
        QPDFObjectHandle::Rectangle box = pages[index].getMediaBox().getArrayAsRectangle();
        const double tw = box.urx - box.llx, th = box.ury - box.lly;
        if (!(tw > 0 && th > 0)) return {};
        QPDFObjectHandle form = pages[index].getFormXObjectForPage();
        const std::shared_ptr<Buffer> words = form.getStreamData(qpdf_dl_generalized);
        form.replaceStreamData(FitWordsToTheirBoxes(std::string(
                                   reinterpret_cast<const char*>(words->getBuffer()), words->getSize())),
                               QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
        xobjects.replaceKey("/Text", pdf.copyForeignObject(form));
        return "q " + Number(w / tw) + " 0 0 " + Number(h / th) + " 0 0 cm /Text Do Q\n";
    }

    static void AddPage(QPDF& pdf, const Page& page, QPDFObjectHandle colourSpace, QPDF* text, size_t index) {
        const ImageFormatInfo& info = page.info;
        const double w = info.width * 72.0 / info.xDpi, h = info.height * 72.0 / info.yDpi;
        QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
        // The invisible words first, under the image.
        std::string content = TextUnderlay(pdf, text, index, w, h, xobjects);
        int top = 0;
        for (size_t i = 0; i < page.strips.size(); ++i) {
            const Strip& strip = page.strips[i];
            const std::string name = "/Im" + std::to_string(i);
            xobjects.replaceKey(name, StripImage(pdf, page, strip, colourSpace));
            // Strips from the top down; PDF's y axis goes up.
            const double sh = strip.lines * 72.0 / info.yDpi, y = h - (top + strip.lines) * 72.0 / info.yDpi;
            content +=
                "q " + Number(w) + " 0 0 " + Number(sh) + " 0 " + Number(y) + " cm " + name + " Do Q\n";
            top += strip.lines;
        }
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/XObject", xobjects);
        QPDFObjectHandle dict =
            QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 " + Number(w) + " " + Number(h) + "] >>");
        dict.replaceKey("/Resources", resources);
        dict.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
        QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(dict)), false);
    }

    // The archive identification (PDF/A-2b) as XMP. No dates: the same pages give the same
    // bytes, and without an info dictionary there is nothing the XMP must agree with.
    static std::string PdfAMetadata() {
        return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
               "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
               " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
               "  <rdf:Description rdf:about=\"\" xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\">\n"
               "   <pdfaid:part>2</pdfaid:part>\n"
               "   <pdfaid:conformance>B</pdfaid:conformance>\n"
               "  </rdf:Description>\n"
               "  <rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
               "   <dc:format>application/pdf</dc:format>\n"
               "  </rdf:Description>\n"
               "  <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">\n"
               "   <xmp:CreatorTool>lumiscan</xmp:CreatorTool>\n"
               "  </rdf:Description>\n"
               " </rdf:RDF>\n"
               "</x:xmpmeta>\n"
               "<?xpacket end=\"w\"?>\n";
    }

    // PDF/A-2b: the XMP identification and an sRGB output intent, which the device colours
    // of the page images are seen through.
    static void MakePdfA(QPDF& pdf) {
        QPDFObjectHandle root = pdf.getRoot();
        QPDFObjectHandle metadata = QPDFObjectHandle::newStream(&pdf, PdfAMetadata());
        metadata.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
        metadata.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
        root.replaceKey("/Metadata", metadata);
        const std::vector<unsigned char>& srgb = SrgbProfile();
        QPDFObjectHandle profile = QPDFObjectHandle::newStream(&pdf, std::string(srgb.begin(), srgb.end()));
        profile.getDict().replaceKey("/N", QPDFObjectHandle::newInteger(3));
        QPDFObjectHandle intent = QPDFObjectHandle::parse(
            "<< /Type /OutputIntent /S /GTS_PDFA1 /OutputConditionIdentifier (sRGB IEC61966-2.1) "
            "/Info (sRGB IEC61966-2.1) >>");
        intent.replaceKey("/DestOutputProfile", profile);
        root.replaceKey("/OutputIntents", QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{intent}));
    }

    bool EndFile() override {
        if (m_text && !m_text->Finish()) return Fail(m_text->Error());
        try {
            // Read before the document is written: its pages are copied from it then.
            std::unique_ptr<QPDF> text;
            if (m_text) {
                text = std::make_unique<QPDF>();
                text->setSuppressWarnings(true);
                text->processFile(m_text->Path().c_str());
            }
            QPDF pdf;
            pdf.emptyPDF();
            ColourSpaces spaces;
            for (size_t i = 0; i < m_pages.size(); ++i)
                AddPage(pdf, m_pages[i], spaces.For(pdf, m_pages[i]), text.get(), i);
            if (m_options.pdfa) MakePdfA(pdf);
            OutputPipeline pipe(Out());
            QPDFWriter writer(pdf);
            writer.setOutputPipeline(&pipe);
            // The strips are encoded already: copy them, never decode and compress again.
            writer.setDecodeLevel(qpdf_dl_none);
            // The same pages give the same bytes, to a file or a pipe.
            writer.setDeterministicID(true);
            // PDF/A-2 is built on PDF 1.7.
            if (m_options.pdfa) writer.setMinimumPDFVersion("1.7");
            writer.write();
            return true;
        } catch (const std::exception& e) {
            return m_text ? Fail(std::string("the text layer could not be merged: ") + e.what()) : false;
        }
    }

    PdfOptions m_options;
    std::unique_ptr<TextLayer> m_text;
    std::vector<Page> m_pages;
    int m_stripLines = 16;
    long m_pageHeight = 0;  // the lines the strips of the page are sized for
    int m_inStrip = -1;     // lines in the open strip; -1 when none is open
    std::unique_ptr<ImageWriter> m_jpeg;
    std::unique_ptr<FdOutput> m_pixels;
    z_stream m_zstream{};
    bool m_deflating = false;
    std::vector<unsigned char> m_chunk;
};

}  // namespace

std::unique_ptr<ImageWriter> MakePdfWriter(std::unique_ptr<FdOutput> out, const PdfOptions& options) {
    return std::make_unique<PdfWriter>(std::move(out), options);
}

}  // namespace lumiscan
