// Netpbm: P6 (colour), P5 (grey), P4 (line art, where a set bit is black).
#include <cstdio>
#include <cstring>
#include <string>

#include "page_encoder.h"

namespace lumiscan {

namespace {

// Writes a page as a text header and then raw rows. BeginPage notes where the height sits in the
// header and how long the header is, so that EndPage can correct a page that ended early.
class PnmWriter final : public PageEncoder {
public:
    explicit PnmWriter(std::unique_ptr<FdOutput> out) : PageEncoder(std::move(out), false) {}

private:
    bool BeginPage() override {
        const ImageFormatInfo& info = Info();
        const char* magic = info.bitsPerPixel == 24 ? "P6" : info.bitsPerPixel == 8 ? "P5" : "P4";
        // A grey page of 640 x 480 starts with "P5\n640 ", so the height is at offset 7 with 3
        // digits, and the whole header with "255\n" is 15 bytes.
        std::string head = std::string(magic) + "\n" + std::to_string(info.width) + " ";
        m_heightOffset = head.size();
        m_heightDigits = std::to_string(info.height).size();
        head += std::to_string(info.height) + "\n";
        // P4 has no maximum value field.
        if (info.bitsPerPixel != 1) head += "255\n";
        m_headBytes = head.size();
        return Out().Write(head.data(), head.size());
    }

    bool EncodeLines(const unsigned char* lines, int n, long stride) override {
        const long bytes = PackedLineBytes();
        for (int k = 0; k < n; ++k) {
            const unsigned char* src = lines + k * stride;
            if (Info().bitsPerPixel == 1) {
                // The flipped bits go into Row(), so the caller's lines stay as they are.
                unsigned char* row = Row().data();
                for (long i = 0; i < bytes; ++i) row[i] = static_cast<unsigned char>(~src[i]);
                src = row;
            }
            if (!Out().Write(src, static_cast<size_t>(bytes))) return false;
        }
        return true;
    }

    bool EndPage() override {
        if (LinesWritten() == Info().height) return true;
        // A header already sent down a pipe cannot be changed, so the promised height is met with
        // white lines.
        if (!Out().Seekable()) return PadWithWhite();
        // The height only shrinks, so its digits fit the field; blanks separate the fields.
        std::string height = std::to_string(LinesWritten());
        // 480 lines cut to 95 become "95 ", and the pixels still start at byte 15.
        height.resize(m_heightDigits, ' ');
        return Out().Patch(m_heightOffset, height.data(), height.size()) &&
               Out().Truncate(m_headBytes + static_cast<uint64_t>(LinesWritten()) * PackedLineBytes());
    }

    size_t m_heightOffset = 0, m_heightDigits = 0, m_headBytes = 0;
};

}  // namespace

std::unique_ptr<ImageWriter> MakePnmWriter(std::unique_ptr<FdOutput> out) {
    return std::make_unique<PnmWriter>(std::move(out));
}

}  // namespace lumiscan
