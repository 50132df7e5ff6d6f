// Windows bitmap, stored top line first (a negative height) so that it streams to a
// pipe as well as to a file; lines padded to four bytes, colour bytes blue-green-red.
#include <cstddef>
#include <cstring>

#include "lumikit/wintypes.h"
#include "page_encoder.h"

namespace lumiscan {

namespace {

long PelsPerMeter(int dpi) { return static_cast<long>(dpi * 39.37007874015747 + 0.5); }

class BmpWriter final : public PageEncoder {
public:
    explicit BmpWriter(std::unique_ptr<FdOutput> out) : PageEncoder(std::move(out), false) {}

private:
    long PaddedLineBytes() const { return (PackedLineBytes() + 3) / 4 * 4; }
    int PaletteEntries() const { return Info().bitsPerPixel == 24 ? 0 : 1 << Info().bitsPerPixel; }

    void FillHeaders(long height) {
        const long image = PaddedLineBytes() * height;
        m_info = BITMAPINFOHEADER{};
        m_info.biSize = sizeof(BITMAPINFOHEADER);
        m_info.biWidth = Info().width;
        m_info.biHeight = -static_cast<LONG>(height);
        m_info.biPlanes = 1;
        m_info.biBitCount = static_cast<WORD>(Info().bitsPerPixel);
        m_info.biSizeImage = static_cast<DWORD>(image);
        m_info.biXPelsPerMeter = PelsPerMeter(Info().xDpi);
        m_info.biYPelsPerMeter = PelsPerMeter(Info().yDpi);
        m_info.biClrUsed = static_cast<DWORD>(PaletteEntries());
        m_file = BITMAPFILEHEADER{};
        m_file.bfType = 0x4D42;  // "BM"
        m_file.bfOffBits = static_cast<DWORD>(m_pixelOffset);
        m_file.bfSize = static_cast<DWORD>(m_pixelOffset + image);
    }

    bool BeginPage() override {
        m_pixelOffset = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) +
                        sizeof(RGBQUAD) * static_cast<size_t>(PaletteEntries());
        FillHeaders(Info().height);
        if (!Out().Write(&m_file, sizeof m_file) || !Out().Write(&m_info, sizeof m_info)) return false;
        // Grey ramp for 8 bits; black then white for 1 bit (a set bit is white).
        const int entries = PaletteEntries();
        for (int i = 0; i < entries; ++i) {
            auto level = static_cast<BYTE>(entries == 2 ? i * 255 : i);
            RGBQUAD q{level, level, level, 0};
            if (!Out().Write(&q, sizeof q)) return false;
        }
        std::memset(Row().data(), 0, Row().size());
        return true;
    }

    bool EncodeLines(const unsigned char* lines, int n, long stride) override {
        const long packed = PackedLineBytes(), padded = PaddedLineBytes();
        unsigned char* row = Row().data();
        for (int k = 0; k < n; ++k) {
            const unsigned char* src = lines + k * stride;
            if (Info().bitsPerPixel == 24) {
                for (long x = 0; x < packed; x += 3) {
                    row[x] = src[x + 2];
                    row[x + 1] = src[x + 1];
                    row[x + 2] = src[x];
                }
            } else {
                std::memcpy(row, src, static_cast<size_t>(packed));
            }
            if (!Out().Write(row, static_cast<size_t>(padded))) return false;
        }
        return true;
    }

    bool EndPage() override {
        if (LinesWritten() == Info().height) return true;
        if (!Out().Seekable()) return PadWithWhite();
        FillHeaders(LinesWritten());
        return Out().Patch(0, &m_file, sizeof m_file) && Out().Patch(sizeof m_file, &m_info, sizeof m_info) &&
               Out().Truncate(m_file.bfSize);
    }

    size_t m_pixelOffset = 0;
    BITMAPFILEHEADER m_file{};
    BITMAPINFOHEADER m_info{};
};

}  // namespace

std::unique_ptr<ImageWriter> MakeBmpWriter(std::unique_ptr<FdOutput> out) {
    return std::make_unique<BmpWriter>(std::move(out));
}

}  // namespace lumiscan
