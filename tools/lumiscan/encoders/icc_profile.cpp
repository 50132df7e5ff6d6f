/*
 * Builds, reads and checks ICC profiles with Little CMS. Profiles made here pass through one
 * finishing step that sets version, texts and date and returns plain bytes. Profiles from outside
 * are parsed and must pass a series of checks, ending with a trial transform; the outcome is kept
 * in the profile's error text, which the fit check against a pixel depth looks at first. The
 * built-in profiles are made on first use and then kept for the life of the program.
 */
#include "icc_profile.h"

#include <cstring>
#include <fstream>
#include <memory>

#include <lcms2.h>

namespace lumiscan {

namespace {

// Bigger than any matrix/shaper or table profile a scanner or a screen uses; a bigger
// file is not a profile meant for embedding.
constexpr std::streamoff kMaxProfileBytes = 16L << 20;

// The header's creation date (bytes 24 to 35: year, month, day, hours, minutes, seconds,
// big-endian 16-bit each). Little CMS stamps the current time; a fixed date makes the
// built-in profiles the same bytes on every run.
constexpr size_t kDateOffset = 24;
constexpr unsigned char kFixedDate[12] = {0x07, 0xE0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};  // 2016-01-01

struct ProfileCloser {
    void operator()(void* h) const { cmsCloseProfile(h); }
};
using ProfilePtr = std::unique_ptr<void, ProfileCloser>;

// Little CMS is called twice: without a buffer it only reports the size, then it fills a buffer of
// that size. An empty result means failure.
std::vector<unsigned char> SaveToMemory(cmsHPROFILE h) {
    cmsUInt32Number n = 0;
    if (!cmsSaveProfileToMem(h, nullptr, &n) || n == 0) return {};
    std::vector<unsigned char> bytes(n);
    if (!cmsSaveProfileToMem(h, bytes.data(), &n)) return {};
    bytes.resize(n);
    return bytes;
}

void SetText(cmsHPROFILE h, cmsTagSignature tag, const char* text) {
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(mlu, "en", "US", text);
    cmsWriteTag(h, tag, mlu);
    // Writing the tag stores a copy, so the text object is freed here.
    cmsMLUfree(mlu);
}

// Version 2 (the curves are written as tables that every reader knows), our own name,
// and the fixed date: saved, the date patched, read back and saved again.
std::vector<unsigned char> Finalise(cmsHPROFILE made, const char* description) {
    // Takes ownership of `made`, so callers must not close it. A null handle from a failed create
    // call ends as an empty result.
    ProfilePtr h(made);
    if (!h) return {};
    cmsSetProfileVersion(h.get(), 2.1);
    SetText(h.get(), cmsSigProfileDescriptionTag, description);
    SetText(h.get(), cmsSigCopyrightTag, "No copyright, use freely");
    std::vector<unsigned char> bytes = SaveToMemory(h.get());
    // The patch covers bytes 24 to 35, so at least 36 bytes must be there.
    if (bytes.size() < kDateOffset + sizeof kFixedDate) return {};
    std::memcpy(bytes.data() + kDateOffset, kFixedDate, sizeof kFixedDate);
    ProfilePtr again(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
    if (!again) return {};
    return SaveToMemory(again.get());
}

std::vector<unsigned char> MakeSrgb() { return Finalise(cmsCreate_sRGBProfile(), "sRGB IEC61966-2.1"); }

std::vector<unsigned char> MakeGreyGamma22() {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    cmsHPROFILE h = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    // The profile holds its own copy of the curve by now.
    cmsFreeToneCurve(curve);
    return Finalise(h, "Grey gamma 2.2");
}

IccColourSpace SpaceOf(cmsHPROFILE h) {
    switch (cmsGetColorSpace(h)) {
        case cmsSigRgbData: return IccColourSpace::Rgb;
        case cmsSigGrayData: return IccColourSpace::Grey;
        default: return IccColourSpace::Other;
    }
}

std::string DescriptionOf(cmsHPROFILE h) {
    char text[256] = {};
    // A longer name is cut to 255 characters. The zeroed buffer leaves an empty string when there
    // is no description.
    cmsGetProfileInfoASCII(h, cmsInfoDescription, "en", "US", text, sizeof text);
    return text;
}

// A profile in a file describes the file's pixels: a device or colour space profile
// that connects to the PCS. Links, abstract and named-colour profiles do not.
bool IsImageProfile(cmsHPROFILE h) {
    cmsProfileClassSignature c = cmsGetDeviceClass(h);
    bool deviceClass = c == cmsSigInputClass || c == cmsSigDisplayClass || c == cmsSigOutputClass ||
                       c == cmsSigColorSpaceClass;
    cmsColorSpaceSignature pcs = cmsGetPCS(h);
    // A device link has a device space where the PCS would be, so the XYZ or Lab test also turns
    // it away.
    return deviceClass && (pcs == cmsSigXYZData || pcs == cmsSigLabData);
}

// Whether Little CMS can turn the profile's pixels into sRGB (or grey into grey): the
// proof that its tags are complete, not just its header.
bool Converts(cmsHPROFILE h, IccColourSpace space) {
    // Expects Rgb or Grey; ParseIccProfile rejects Other before it gets here, because any other
    // space would be treated as RGB.
    bool grey = space == IccColourSpace::Grey;
    cmsUInt32Number type = grey ? TYPE_GRAY_8 : TYPE_RGB_8;
    ProfilePtr target(grey ? cmsOpenProfileFromMem(GreyGamma22Profile().data(),
                                                   static_cast<cmsUInt32Number>(GreyGamma22Profile().size()))
                           : cmsCreate_sRGBProfile());
    // Building the transform makes Little CMS read the tags it needs. No pixel is converted, and
    // the transform is dropped at once.
    cmsHTRANSFORM t = cmsCreateTransform(h, type, target.get(), type, INTENT_PERCEPTUAL, 0);
    if (!t) return false;
    cmsDeleteTransform(t);
    return true;
}

}  // namespace

std::vector<unsigned char> MakeMatrixShaperProfile(const double matrix[3][3],
                                                   const std::vector<float> curves[3],
                                                   const std::string& description) {
    cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
    if (!h) return {};
    cmsSetDeviceClass(h, cmsSigInputClass);
    cmsSetColorSpace(h, cmsSigRgbData);
    cmsSetPCS(h, cmsSigXYZData);
    cmsSetHeaderRenderingIntent(h, INTENT_PERCEPTUAL);
    cmsWriteTag(h, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                          cmsSigBlueColorantTag};
    const cmsTagSignature trcs[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    bool ok = true;
    for (int c = 0; c < 3; ++c) {
        // A colorant is a column of the matrix: for c = 0 (red) it is X from matrix[0][0], Y from
        // matrix[1][0] and Z from matrix[2][0].
        cmsCIEXYZ colorant = {matrix[0][c], matrix[1][c], matrix[2][c]};
        cmsToneCurve* curve = cmsBuildTabulatedToneCurveFloat(
            nullptr, static_cast<cmsUInt32Number>(curves[c].size()), curves[c].data());
        // Once a channel fails, `ok` stays false and no more tags are written, yet each curve that
        // was built is still freed below.
        ok = ok && curve && cmsWriteTag(h, colorants[c], &colorant) && cmsWriteTag(h, trcs[c], curve);
        if (curve) cmsFreeToneCurve(curve);
    }
    if (!ok) {
        // Closed by hand only on this path; on success Finalise takes the handle over.
        cmsCloseProfile(h);
        return {};
    }
    return Finalise(h, description.c_str());
}

const std::vector<unsigned char>& SrgbProfile() {
    // Built once, on the first call. The reference stays valid until the program ends, which
    // SharedProfileFor relies on when it hands out a pointer that owns nothing.
    static const std::vector<unsigned char> bytes = MakeSrgb();
    return bytes;
}

const std::vector<unsigned char>& GreyGamma22Profile() {
    static const std::vector<unsigned char> bytes = MakeGreyGamma22();
    return bytes;
}

const std::vector<unsigned char>& DefaultProfileFor(int bitsPerPixel) {
    return bitsPerPixel == 24 ? SrgbProfile() : GreyGamma22Profile();
}

IccProfile ParseIccProfile(std::vector<unsigned char> bytes, const std::string& name) {
    IccProfile p;
    // Empty input never reaches Little CMS and is reported as not being an ICC profile.
    ProfilePtr h(bytes.empty()
                     ? nullptr
                     : cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
    if (!h) {
        p.error = name + ": not an ICC profile";
        return p;
    }
    // Space and description are filled in before the checks, so a rejected profile can still be
    // named in a message. The checks run from cheap to costly and the first failure sets the
    // error.
    p.space = SpaceOf(h.get());
    p.description = DescriptionOf(h.get());
    if (!IsImageProfile(h.get()))
        p.error =
            name + ": not a device profile (a link, abstract or named-colour profile cannot describe pixels)";
    else if (p.space == IccColourSpace::Other)
        p.error = name + ": a profile for neither RGB nor grey pixels";
    else if (!Converts(h.get(), p.space))
        p.error = name + ": the profile's tags are incomplete or damaged";
    // The bytes are kept even when a check failed, so test `error`, not whether `bytes` is empty.
    p.bytes = std::move(bytes);
    return p;
}

IccProfile ReadIccProfile(const std::string& path) {
    // Opened at the end so that tellg gives the size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        IccProfile p;
        p.error = path + ": cannot open the profile";
        return p;
    }
    std::streamoff size = in.tellg();
    // Checked before the buffer is allocated, so an oversized file costs no memory. The limit is
    // 16 x 1,048,576 = 16,777,216 bytes, and a file of exactly that size is accepted.
    if (size <= 0 || size > kMaxProfileBytes) {
        IccProfile p;
        p.error = path + (size <= 0 ? ": the profile is empty" : ": too big for an ICC profile");
        return p;
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    in.seekg(0);
    // Fewer bytes than the measured size count as a failure, so a partly read profile is never
    // parsed.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        IccProfile p;
        p.error = path + ": cannot read the profile";
        return p;
    }
    return ParseIccProfile(std::move(bytes), path);
}

const char* IccColourSpaceName(IccColourSpace space) {
    switch (space) {
        case IccColourSpace::Rgb: return "RGB";
        case IccColourSpace::Grey: return "grey";
        default: return "another colour space";
    }
}

std::string CheckProfileFits(const IccProfile& profile, int bitsPerPixel) {
    // A profile that failed to load reports its own error, since its space may still be the
    // default Other.
    if (!profile.error.empty()) return profile.error;
    // Depths 8 and 1 both need grey. An RGB profile with 8-bit pixels gives: is for RGB pixels,
    // but a grey scan needs a grey profile.
    IccColourSpace needed = bitsPerPixel == 24 ? IccColourSpace::Rgb : IccColourSpace::Grey;
    if (profile.space == needed) return {};
    return std::string("the profile \"") + profile.description + "\" is for " +
           IccColourSpaceName(profile.space) + " pixels, but a " +
           (bitsPerPixel == 24  ? "colour"
            : bitsPerPixel == 8 ? "grey"
                                : "line-art") +
           " scan needs a " + IccColourSpaceName(needed) + " profile";
}

}  // namespace lumiscan
