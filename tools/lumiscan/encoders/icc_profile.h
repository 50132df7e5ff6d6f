// ICC colour profiles for the encoders, through Little CMS: the two profiles every output
// carries by default (sRGB for colour, grey with gamma 2.2 for grey and line art), and
// the reading and checking of a profile a user gives.
//
//   std::vector<unsigned char> srgb = lumiscan::SrgbProfile();
//   auto given = lumiscan::ReadIccProfile("scanner.icc");    // .error says what is wrong
//   if (!given.error.empty()) ...
//   std::string why = lumiscan::CheckProfileFits(given, 24);  // empty: fits 24-bit pixels
//
// The built-in profiles are byte for byte the same on every call and every run (a fixed
// creation date, the profile id computed), so a file's profile can be compared with them.
#pragma once

#include <string>
#include <vector>

namespace lumiscan {

enum class IccColourSpace { Rgb, Grey, Other };

struct IccProfile {
    std::vector<unsigned char> bytes;  // the whole profile, as it goes into a file
    IccColourSpace space = IccColourSpace::Other;
    std::string description;  // the profile's own name, for messages
    std::string error;        // empty when the profile was read and is usable
};

// sRGB (IEC 61966-2-1) as an ICC version 2 profile, which every reader understands.
const std::vector<unsigned char>& SrgbProfile();
// A grey profile with a gamma 2.2 tone curve and a D50 white.
const std::vector<unsigned char>& GreyGamma22Profile();
// The default profile for pixels of `bitsPerPixel` (24: sRGB; 8 and 1: grey gamma 2.2).
const std::vector<unsigned char>& DefaultProfileFor(int bitsPerPixel);

// Reads and checks the profile at `path`: a file that is not there, is empty, too big or
// that Little CMS cannot parse gives `error` naming the file and the reason.
IccProfile ReadIccProfile(const std::string& path);
// Checks profile bytes already in memory (the same checks as ReadIccProfile).
IccProfile ParseIccProfile(std::vector<unsigned char> bytes, const std::string& name);

// Empty when `profile` describes pixels of `bitsPerPixel` (24: an RGB profile; 8 or 1:
// a grey profile); otherwise a message saying which colour space the profile has and
// which one the scan needs.
std::string CheckProfileFits(const IccProfile& profile, int bitsPerPixel);

const char* IccColourSpaceName(IccColourSpace space);

// A scanner's (input) profile of the matrix/shaper kind: each channel's tone curve takes
// the device level (curve[0] for 0, curve.back() for 255) to light in proportion
// (0 to 1), then `matrix` takes the three to XYZ under D50 (matrix[i][j]: XYZ component i
// of channel j; a channel's column is its colorant). Version 2, our fixed date.
std::vector<unsigned char> MakeMatrixShaperProfile(const double matrix[3][3],
                                                   const std::vector<float> curves[3],
                                                   const std::string& description);

}  // namespace lumiscan
