#include "page_encoder.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace lumiscan {

namespace {

bool ValidInfo(const ImageFormatInfo& info) {
    // A line of a 65,535-pixel-wide colour image is far beyond any scanner; the bound keeps
    // every size computed from it inside long.
    return info.width > 0 && info.height > 0 && info.width <= 65535 && info.height <= 1'000'000 &&
           (info.bitsPerPixel == 1 || info.bitsPerPixel == 8 || info.bitsPerPixel == 24) && info.xDpi > 0 &&
           info.yDpi > 0 && info.xDpi <= 65535 && info.yDpi <= 65535;
}

}  // namespace

long PageEncoder::PackedLineBytes() const {
    // Rounds up to whole bytes: 2,550 one-bit pixels take (2550 + 7) / 8 = 319 bytes.
    if (m_info.bitsPerPixel == 1) return (m_info.width + 7) / 8;
    return static_cast<long>(m_info.width) * (m_info.bitsPerPixel / 8);
}

bool PageEncoder::NewPage(const ImageFormatInfo& info) {
    if (m_finished) return Fail("the file is already finished");
    if (m_pageOpen) {
        if (!m_multiPage) return Fail("this format holds one page");
        if (!ClosePage()) return false;
    }
    if (!ValidInfo(info)) return Fail("unusable image size, depth or resolution");
    m_info = info;
    m_lines = 0;
    ++m_pages;
    // Room for the widest conversion: a 1-bit line widened to 8 bits, or 24-bit reordered.
    m_row.assign(static_cast<size_t>(info.width) * 3 + 8, 0);
    m_white.assign(static_cast<size_t>(PackedLineBytes()), 0xFF);
    // Open only once the format took it: a page that never began has nothing to close.
    if (!BeginPage()) {
        --m_pages;
        return Fail(Out().Failed() ? Out().Error() : std::string("cannot start the page"));
    }
    m_pageOpen = true;
    return true;
}

bool PageEncoder::WriteLines(const unsigned char* lines, int n, long stride) {
    if (!m_pageOpen || m_finished) return Fail("no page started");
    if (n < 0 || (n > 0 && (lines == nullptr || stride < PackedLineBytes())))
        return Fail("lines shorter than the page's width");
    // A batch that would overrun the page is refused whole; none of its lines is encoded.
    if (m_lines + n > m_info.height) return Fail("more lines than the page holds");
    if (n == 0) return true;
    if (!EncodeLines(lines, n, stride)) {
        return Fail(Out().Failed() ? Out().Error() : std::string("encoding failed"));
    }
    m_lines += n;
    return true;
}

bool PageEncoder::PadWithWhite() {
    while (m_lines < m_info.height) {
        // Calls EncodeLines directly, since WriteLines would refuse: ClosePage has already marked
        // the page as closed.
        if (!EncodeLines(WhiteLine(), 1, 0)) return false;
        ++m_lines;
    }
    return true;
}

bool PageEncoder::ClosePage() {
    m_pageOpen = false;
    // A later page of a book that got no line at all (its scan failed at once) is left
    // out where the format can, so that the book keeps just its finished pages.
    if (m_lines == 0 && m_pages > 1 && AbandonPage()) {
        --m_pages;
        Fail("page " + std::to_string(m_pages + 1) + " got no lines and is left out");
        return true;
    }
    if (m_lines < m_info.height) {
        Fail("page " + std::to_string(m_pages) + " ended after " + std::to_string(m_lines) + " of " +
             std::to_string(m_info.height) + " lines");
    }
    return EndPage() || Fail(Out().Failed() ? Out().Error() : std::string("cannot close the page"));
}

bool PageEncoder::Finish() {
    if (m_finished) return m_error.empty();
    bool ok = true;
    if (m_pageOpen) ok = ClosePage();
    if (m_pages == 0) ok = Fail("no page written");
    m_finished = true;
    // Tests ok rather than m_error: after a short page that closed well, the file still needs its
    // ending.
    if (ok && !EndFile()) ok = Fail(Out().Failed() ? Out().Error() : std::string("cannot finish the file"));
    if (!m_out->Close()) Fail(m_out->Error());
    return m_error.empty();
}

}  // namespace lumiscan
