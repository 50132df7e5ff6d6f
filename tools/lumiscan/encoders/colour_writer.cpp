/*
 * Puts a colour step in front of another image writer. Each new page decides whether its lines
 * pass through untouched under the given profile or are converted and filed under the standard
 * one, and the line calls that follow obey that choice. The line count and error text are taken
 * from the inner writer after each forwarded call.
 */
#include "colour_writer.h"

#include <vector>

#include <lcms2.h>

namespace lumiscan {

namespace {

cmsHPROFILE OpenFromBytes(const std::vector<unsigned char>& bytes) {
    return cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size()));
}

// Passes pages and lines on to the encoder, with the page's profile set and the lines
// converted on the way when asked.
class ColourWriter final : public ImageWriter {
public:
    ColourWriter(std::unique_ptr<ImageWriter> inner, OutputColour colour)
        : m_inner(std::move(inner)), m_colour(std::move(colour)) {}

    bool NewPage(const ImageFormatInfo& info) override {
        // Decided afresh for each page. Line art stays out because the converter handles one byte
        // per sample, not packed bits.
        m_convert = m_colour.convertToStandard && m_colour.profile && info.bitsPerPixel != 1;
        if (m_convert) {
            // Must come before the inner NewPage. With no profile set, SharedProfileFor falls back
            // to the built-in one, which is what the converted pixels are in.
            m_inner->SetProfile(nullptr);  // the standard profile of the depth
            if (!m_converter.Open(*m_colour.profile, info.bitsPerPixel)) return Fail(m_converter.Error());
        } else if (m_colour.profile) {
            const std::string why = CheckProfileFits(*m_colour.profile, info.bitsPerPixel);
            if (!why.empty()) return Fail(why);
            // This pointer shares ownership of the whole IccProfile but points at its bytes, so
            // nothing is copied.
            m_inner->SetProfile({m_colour.profile, &m_colour.profile->bytes});
        }
        m_width = info.width;
        return Sync(m_inner->NewPage(info));
    }

    bool WriteLines(const unsigned char* lines, int n, long stride) override {
        // A count of zero or less is forwarded as it is, since the size below would turn a
        // negative into a huge number.
        if (!m_convert || n <= 0) return Sync(m_inner->WriteLines(lines, n, stride));
        const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(stride);
        if (m_block.size() < bytes) m_block.resize(bytes);  // grows to the scan's block once
        m_converter.Convert(lines, m_block.data(), m_width, n, stride);
        return Sync(m_inner->WriteLines(m_block.data(), n, stride));
    }

    bool Finish() override { return Sync(m_inner->Finish()); }
    int Pages() const override { return m_inner->Pages(); }

private:
    bool Sync(bool ok) {
        m_lines = m_inner->LinesWritten();
        if (!ok && !m_inner->Error().empty()) Fail(m_inner->Error());
        return ok;
    }

    std::unique_ptr<ImageWriter> m_inner;
    OutputColour m_colour;
    ProfileConverter m_converter;
    bool m_convert = false;
    int m_width = 0;
    std::vector<unsigned char> m_block;
};

}  // namespace

bool ProfileConverter::Open(const IccProfile& from, int bitsPerPixel) {
    // The writer opens the same converter again on each converted page, so the previous transform
    // is freed first.
    if (m_transform) cmsDeleteTransform(m_transform);
    m_transform = nullptr;
    m_error = CheckProfileFits(from, bitsPerPixel);
    if (!m_error.empty()) return false;
    const bool colour = bitsPerPixel == 24;
    cmsHPROFILE in = OpenFromBytes(from.bytes);
    cmsHPROFILE out = OpenFromBytes(DefaultProfileFor(bitsPerPixel));
    const cmsUInt32Number type = colour ? TYPE_RGB_8 : TYPE_GRAY_8;
    // Relative colorimetric: the paper's white stays the file's white.
    if (in && out) m_transform = cmsCreateTransform(in, type, out, type, INTENT_RELATIVE_COLORIMETRIC, 0);
    // The transform keeps what it needs, so both profiles can be closed whether or not it was
    // made.
    if (in) cmsCloseProfile(in);
    if (out) cmsCloseProfile(out);
    if (!m_transform) m_error = "the profile \"" + from.description + "\" cannot convert the pixels";
    return m_transform != nullptr;
}

ProfileConverter::~ProfileConverter() {
    if (m_transform) cmsDeleteTransform(m_transform);
}

// Needs a successful Open first. Input and output share one stride because both sides use the same
// pixel type.
void ProfileConverter::Convert(const unsigned char* in, unsigned char* out, int width, int n,
                               long stride) const {
    const auto s = static_cast<cmsUInt32Number>(stride);
    cmsDoTransformLineStride(m_transform, in, out, static_cast<cmsUInt32Number>(width),
                             static_cast<cmsUInt32Number>(n), s, s, 0, 0);
}

std::unique_ptr<ImageWriter> WithColour(std::unique_ptr<ImageWriter> inner, const OutputColour& colour) {
    // Without a profile there is nothing to convert from, so convertToStandard alone has no
    // effect.
    if (!inner || !colour.profile) return inner;
    return std::make_unique<ColourWriter>(std::move(inner), colour);
}

}  // namespace lumiscan
