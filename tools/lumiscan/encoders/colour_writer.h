// The colour of a scan on its way to the encoder: the profile its file carries, and, when
// asked, the pixels converted from the scanner's profile to sRGB (grey gamma 2.2 for grey)
// with Little CMS, a line block at a time through the transform's own tables.
//
//   OutputColour colour;
//   colour.profile = std::make_shared<IccProfile>(ReadIccProfile("scanner.icc"));
//   colour.convertToStandard = true;  // the file then carries sRGB
//   auto writer = WithColour(CreateImageWriter(format, fd), colour);
#pragma once

#include <memory>

#include "icc_profile.h"
#include "image_writer.h"

namespace lumiscan {

struct OutputColour {
    // The profile of the scanner's pixels; null: they are taken as sRGB (grey gamma 2.2).
    std::shared_ptr<const IccProfile> profile;
    // Converts the pixels from `profile` to sRGB (grey gamma 2.2), which the file then
    // carries. Line art is left as it is: black and white stay black and white.
    bool convertToStandard = false;
};

// Converts lines of one depth from a profile to the standard profile of that depth.
class ProfileConverter {
public:
    // `bitsPerPixel` 24 or 8; false (and Error()) when the transform cannot be made.
    bool Open(const IccProfile& from, int bitsPerPixel);
    ~ProfileConverter();
    // `n` lines of `width` pixels, `stride` bytes apart, from `in` to `out` (may be the same).
    void Convert(const unsigned char* in, unsigned char* out, int width, int n, long stride) const;
    const std::string& Error() const { return m_error; }

private:
    void* m_transform = nullptr;
    std::string m_error;
};

// `inner` with the colour applied; `inner` itself when there is nothing to apply (the
// encoders' default profiles).
std::unique_ptr<ImageWriter> WithColour(std::unique_ptr<ImageWriter> inner, const OutputColour& colour);

}  // namespace lumiscan
