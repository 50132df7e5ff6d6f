// Windows bitmap, stored top line first (a negative height) so that it streams to a
// pipe as well as to a file; lines padded to four bytes, colour bytes blue-green-red.
// Colour carries its ICC profile in a version 5 header, the profile after the pixels.
// Grey and line art keep the classic header and no profile: their pixels are entries of
// an RGB palette, which a grey profile does not describe.
#include <cstddef>
#include <cstring>
#include <vector>

#include "lumikit/wintypes.h"
#include "page_encoder.h"

namespace lumiscan {

namespace {

long PelsPerMeter(int dpi) { return static_cast<long>(dpi * 39.37007874015747 + 0.5); }

// What a version 5 header adds to the classic 40 bytes.
#pragma pack(push, 1)
struct V5Tail {
    DWORD masks[4];  // red, green, blue, alpha: unused without bit-field compression
    DWORD csType;
    LONG endpoints[9];
    DWORD gamma[3];
    DWORD intent;
    DWORD profileData;  // from the start of the info header
    DWORD profileSize;
    DWORD reserved;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPINFOHEADER) + sizeof(V5Tail) == 124, "BITMAPV5HEADER is 124 bytes");
constexpr DWORD kProfileEmbedded = 0x4D424544;  // 'MBED'
constexpr DWORD kIntentImages = 4;              // LCS_GM_IMAGES: perceptual

class BmpWriter final : public PageEncoder {
public:
    explicit BmpWriter(std::unique_ptr<FdOutput> out) : PageEncoder(std::move(out), false) {}

private:
    // Rounds up to a multiple of four: ten colour pixels take 30 bytes and are stored as 32.
    long PaddedLineBytes() const { return (PackedLineBytes() + 3) / 4 * 4; }
    // Two entries for 1 bit, 256 for 8 bits, none for 24 bits, where the pixels carry their own
    // colour.
    int PaletteEntries() const { return Info().bitsPerPixel == 24 ? 0 : 1 << Info().bitsPerPixel; }

    // The profile the file carries: colour only (see the top of the file).
    const std::vector<unsigned char>* BmpProfile() const {
        return Info().bitsPerPixel == 24 ? Profile() : nullptr;
    }
    size_t InfoSize() const { return sizeof(BITMAPINFOHEADER) + (BmpProfile() ? sizeof(V5Tail) : 0); }

    void FillHeaders(long height) {
        const long image = PaddedLineBytes() * height;
        const std::vector<unsigned char>* icc = BmpProfile();
        const size_t profileBytes = icc ? icc->size() : 0;
        m_info = BITMAPINFOHEADER{};
        m_info.biSize = static_cast<DWORD>(InfoSize());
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
        m_file.bfSize = static_cast<DWORD>(m_pixelOffset + image + profileBytes);
        m_tail = V5Tail{};
        m_tail.csType = kProfileEmbedded;
        m_tail.intent = kIntentImages;
        m_tail.profileData = static_cast<DWORD>(m_pixelOffset + image - sizeof(BITMAPFILEHEADER));
        m_tail.profileSize = static_cast<DWORD>(profileBytes);
    }

    bool WriteHeaders() {
        return Out().Write(&m_file, sizeof m_file) && Out().Write(&m_info, sizeof m_info) &&
               (!BmpProfile() || Out().Write(&m_tail, sizeof m_tail));
    }

    bool PatchHeaders() {
        return Out().Patch(0, &m_file, sizeof m_file) && Out().Patch(sizeof m_file, &m_info, sizeof m_info) &&
               (!BmpProfile() || Out().Patch(sizeof m_file + sizeof m_info, &m_tail, sizeof m_tail));
    }

    // The profile goes after the last line.
    bool WriteProfile() {
        const std::vector<unsigned char>* icc = BmpProfile();
        return !icc || Out().Write(icc->data(), icc->size());
    }

    bool BeginPage() override {
        m_pixelOffset =
            sizeof(BITMAPFILEHEADER) + InfoSize() + sizeof(RGBQUAD) * static_cast<size_t>(PaletteEntries());
        FillHeaders(Info().height);
        if (!WriteHeaders()) return false;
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
                // Swaps red and blue while copying; the source line is left unchanged.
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
        if (LinesWritten() == Info().height) return WriteProfile();
        if (!Out().Seekable()) return PadWithWhite() && WriteProfile();
        FillHeaders(LinesWritten());
        const size_t profileBytes = m_tail.profileSize;
        return PatchHeaders() && Out().Truncate(m_file.bfSize - profileBytes) && WriteProfile();
    }

    size_t m_pixelOffset = 0;
    BITMAPFILEHEADER m_file{};
    BITMAPINFOHEADER m_info{};
    V5Tail m_tail{};
};

}  // namespace

std::unique_ptr<ImageWriter> MakeBmpWriter(std::unique_ptr<FdOutput> out) {
    return std::make_unique<BmpWriter>(std::move(out));
}

}  // namespace lumiscan
