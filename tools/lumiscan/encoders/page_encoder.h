// What every format's writer shares: page bookkeeping, the checks on the caller's
// lines, and the short-page rule. A format supplies the four steps below.
#pragma once

#include <memory>
#include <vector>

#include "fd_output.h"
#include "image_writer.h"

namespace lumiscan {

class PageEncoder : public ImageWriter {
public:
    bool NewPage(const ImageFormatInfo& info) final;
    bool WriteLines(const unsigned char* topFirstLines, int n, long stride) final;
    bool Finish() final;

protected:
    PageEncoder(std::unique_ptr<FdOutput> out, bool multiPage)
        : m_out(std::move(out)), m_multiPage(multiPage) {}

    virtual bool BeginPage() = 0;
    virtual bool EncodeLines(const unsigned char* lines, int n, long stride) = 0;
    // Closes the page; `LinesWritten()` may be less than the height.
    virtual bool EndPage() = 0;
    // After the last page: whatever the file still needs after its pages.
    virtual bool EndFile() { return true; }
    // Drops the open page, which got no line, instead of closing it; false when the
    // format cannot (the page is then closed as one white line).
    virtual bool AbandonPage() { return false; }

    // Bytes of one packed line of the current page.
    long PackedLineBytes() const;
    // Writes white lines until the page is full (for formats whose height is already out).
    bool PadWithWhite();
    // One white line of the current page (1-bit white is a set bit, else 255: all ones).
    const unsigned char* WhiteLine() const { return m_white.data(); }

    FdOutput& Out() { return *m_out; }
    const ImageFormatInfo& Info() const { return m_info; }
    // The profile the current page carries; null when it carries none.
    const std::vector<unsigned char>* Profile() const { return ProfileFor(m_info.bitsPerPixel); }
    int PageCount() const { return m_pages; }
    int Pages() const final { return m_pages; }
    // Scratch line for formats that reorder or widen pixels.
    std::vector<unsigned char>& Row() { return m_row; }

private:
    bool ClosePage();

    std::unique_ptr<FdOutput> m_out;
    bool m_multiPage;
    bool m_pageOpen = false;
    bool m_finished = false;
    int m_pages = 0;
    ImageFormatInfo m_info;
    std::vector<unsigned char> m_row;
    std::vector<unsigned char> m_white;
};

std::unique_ptr<ImageWriter> MakePnmWriter(std::unique_ptr<FdOutput> out);
std::unique_ptr<ImageWriter> MakeBmpWriter(std::unique_ptr<FdOutput> out);
std::unique_ptr<ImageWriter> MakePngWriter(std::unique_ptr<FdOutput> out);
std::unique_ptr<ImageWriter> MakeJpegWriter(std::unique_ptr<FdOutput> out);
std::unique_ptr<ImageWriter> MakeTiffWriter(std::unique_ptr<FdOutput> out);
std::unique_ptr<ImageWriter> MakePdfWriter(std::unique_ptr<FdOutput> out, const PdfOptions& options = {});

}  // namespace lumiscan
