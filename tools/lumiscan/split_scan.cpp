/*
 * Photos are located on the preview and cut from a single higher-level scan held in memory, so
 * positions pass through three systems: preview pixels, inches from the glass corner, and pixels
 * of the scan. ScanPhotos drives the path: FindPhotosOnGlass gives the areas in inches,
 * CoveringArea makes one scan area round them, ScanPage fills a PictureWriter, and CutOne measures
 * and cuts each area. Areas that do not yield a straight photo still give a picture, with a
 * warning. WritePicture is a separate step that hands one cut to an output writer.
 */
#include "split_scan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "scan_page.h"
#include "tool_error.h"

namespace lumiscan {

namespace {

// How far (preview pixels) a photo's edge on the scan may lie from where the preview
// showed it: the preview's pixel, the shadow it saw with the edge, and its blur.
constexpr double kGuessReachPreviewPixels = 3;
constexpr double kMmPerInch = 25.4;

// The preview (a BMP body, bottom line first, blue-green-red) as a picture, top line first.
Picture PreviewPicture(const GlassPreview& p) {
    const long w = p.info.biWidth, h = p.info.biHeight;
    Picture pic = Picture::Blank(w, h, 3);
    for (long y = 0; y < h; ++y) {
        const unsigned char* src = p.image.data() + (h - 1 - y) * p.lineBytes;
        unsigned char* dst = pic.Line(y);
        for (long x = 0; x < w; ++x) {
            dst[3 * x] = src[3 * x + 2];
            dst[3 * x + 1] = src[3 * x + 1];
            dst[3 * x + 2] = src[3 * x];
        }
    }
    return pic;
}

// Inches go in and whole millimetres come out: an area from 1 to 5 inches across reads "25-127 mm
// across".
std::string AreaText(const GlassArea& a) {
    char text[128];
    std::snprintf(text, sizeof text, "%.0f-%.0f mm across, %.0f-%.0f mm down", a.left * kMmPerInch,
                  a.right * kMmPerInch, a.top * kMmPerInch, a.bottom * kMmPerInch);
    return text;
}

void WarnAsItLies(const GlassArea& a, const std::string& why) {
    std::fprintf(stderr,
                 "lumiscan: warning: the area at %s cannot be told apart as one photo (%s); it is written "
                 "as it lies, not turned or cut to a photo. Next: lay the photos apart, clear of the glass's "
                 "edge, and scan again\n",
                 AreaText(a).c_str(), why.c_str());
}

// Takes the scan's lines into a picture in memory.
class PictureWriter : public ImageWriter {
public:
    // One-bit scans must be refused here, since 1 / 8 would give a picture with no channels. The
    // line count restarts with the page.
    bool NewPage(const ImageFormatInfo& info) override {
        if (info.bitsPerPixel != 24 && info.bitsPerPixel != 8)
            return Fail("only colour and grey scans are cut");
        picture = Picture::Blank(info.width, info.height, info.bitsPerPixel / 8);
        xDpi = info.xDpi, yDpi = info.yDpi;
        m_lines = 0;
        return true;
    }
    bool WriteLines(const unsigned char* lines, int n, long stride) override {
        // Lines may come in several batches, with m_lines as the place to go on from. The check
        // comes before the copy, so a batch that is too long writes nothing past the picture's
        // end.
        if (m_lines + n > picture.height) return Fail("more lines than the scan holds");
        // Only the pixels of a line are copied; padding within the caller's stride is left behind.
        const long bytes = picture.width * picture.channels;
        for (int i = 0; i < n; ++i)
            std::memcpy(picture.Line(m_lines + i), lines + i * stride, static_cast<size_t>(bytes));
        m_lines += n;
        return true;
    }
    // A scan that stopped short leaves lines unfilled, so it does not count as finished.
    bool Finish() override { return m_lines == picture.height; }
    int Pages() const override { return 1; }

    Picture picture;
    int xDpi = 0, yDpi = 0;
};

// The part of the glass the areas cover, with room round them for the edges' profiles.
ScanStruct CoveringArea(const ScanStruct& settings, const std::vector<GlassArea>& areas, double margin) {
    // Starting from a copy keeps every other setting as asked; only the four edges are replaced.
    ScanStruct s = settings;
    ScanStruct glass{};
    short status = 0;
    // The default settings' area serves as the limit of the glass for the clamping below.
    SS_GetDefaultScanStruct(&status, &glass);
    // The bounds start inside out so that the first area replaces all four. With no area they
    // would stay that way, so callers pass at least one.
    double l = 1e9, t = 1e9, r = -1e9, b = -1e9;
    for (const GlassArea& a : areas)
        l = std::min(l, a.left), t = std::min(t, a.top), r = std::max(r, a.right), b = std::max(b, a.bottom);
    // The margin must not push the scan off the glass: with the glass starting at 0, a photo at
    // 0.02 inch and a margin of 0.08 would ask for -0.06 and gets 0.
    s.sh.fLeft = static_cast<float>(std::max<double>(glass.sh.fLeft, l - margin));
    s.sh.fTop = static_cast<float>(std::max<double>(glass.sh.fTop, t - margin));
    s.sh.fRight = static_cast<float>(std::min<double>(glass.sh.fRight, r + margin));
    s.sh.fBottom = static_cast<float>(std::min<double>(glass.sh.fBottom, b + margin));
    return s;
}

// One area of the scan: the photo measured and cut straight, or, when it is not one
// photo, the area as it lies.
CutPicture CutOne(const PictureWriter& scan, const ScanStruct& area, const GlassArea& found, double reachIn) {
    const double dpi = scan.xDpi;
    // Inches from the glass corner become pixels from the scan's corner: at 300 dpi, a photo at
    // 2.0 inches on a scan that starts at 1.9 lies at pixel 30. The offset is the covering area's,
    // after clamping, not the one the user asked for.
    const GlassArea px = Scaled(found, -area.sh.fLeft, -area.sh.fTop, dpi);
    CutResult cut = CutFromScan(scan.picture, dpi, px, reachIn * dpi);
    if (cut.straight)
        std::fprintf(stderr, "lumiscan: photo at %s: %.1f x %.1f mm, turned %.2f degrees\n",
                     AreaText(found).c_str(), cut.edges.width / dpi * kMmPerInch,
                     cut.edges.height / dpi * kMmPerInch, cut.edges.degrees);
    else
        WarnAsItLies(found, cut.why);
    // The picture is moved out last, after the messages have read the rest of the result.
    return {std::move(cut.picture), scan.xDpi, scan.yDpi};
}

// Square inches of the upright box, so a turned photo counts with the corners round it.
double AreaSize(const GlassArea& a) { return (a.right - a.left) * (a.bottom - a.top); }

}  // namespace

std::vector<GlassArea> FindPhotosOnGlass(const GlassPreview& preview, bool warn, const ScanStruct* within) {
    const double dpi = DpiOf(preview.info.biXPelsPerMeter);
    std::vector<GlassArea> areas;
    for (GlassArea a : FindPhotos(PreviewPicture(preview), dpi)) {
        // Positions relative to the preview become positions on the glass; the factor 1.0 leaves
        // them in inches.
        a = Scaled(a, preview.left * 1.0, preview.top * 1.0, 1.0);
        // The left and top limits count as inside, the right and bottom ones do not, so a middle
        // on the border of two adjoining areas belongs to just one.
        const bool inside = within == nullptr || (a.cx >= within->sh.fLeft && a.cx < within->sh.fRight &&
                                                  a.cy >= within->sh.fTop && a.cy < within->sh.fBottom);
        if (!inside) continue;
        // This follows the filter, so areas outside the asked part of the glass are not warned
        // about.
        if (warn && !a.single) WarnAsItLies(a, a.why);
        areas.push_back(a);
    }
    return areas;
}

std::optional<GlassArea> LargestPhoto(const GlassPreview& preview) {
    const std::vector<GlassArea> areas = FindPhotosOnGlass(preview, false);
    const auto largest =
        std::max_element(areas.begin(), areas.end(),
                         [](const GlassArea& a, const GlassArea& b) { return AreaSize(a) < AreaSize(b); });
    // An empty list makes max_element return end, which must not be dereferenced. Among equal
    // sizes the first one found wins.
    if (largest == areas.end()) return std::nullopt;
    return *largest;
}

// With no margin the result is the area itself, still held within the glass.
ScanStruct AreaSettings(const ScanStruct& settings, const GlassArea& area) {
    return CoveringArea(settings, {area}, 0);
}

std::vector<CutPicture> ScanPhotos(const ScanStruct& settings, const GlassPreview& preview, bool oneDocument,
                                   bool progress, MachineTime* timing) {
    std::vector<GlassArea> areas = FindPhotosOnGlass(preview, false, oneDocument ? nullptr : &settings);
    // LargestPhoto searches the same preview without a filter, as the line above did for one
    // document, so a list that is not empty there means it has a value here.
    if (oneDocument && !areas.empty()) areas = {*LargestPhoto(preview)};
    if (areas.empty()) return {};
    // The reach is turned into inches to carry over to the scan: 3 pixels of a 75 dpi preview are
    // 0.04 inch, or 12 pixels at 300 dpi.
    const double reachIn = kGuessReachPreviewPixels / DpiOf(preview.info.biXPelsPerMeter);
    // Twice the reach leaves scanned glass beyond the farthest place an edge is looked for, except
    // where the glass ends.
    const ScanStruct area = CoveringArea(settings, areas, 2 * reachIn);
    PictureWriter scan;
    ScanPage(area, scan, progress, 0, timing);
    // CutOne uses the one value for both directions, so lengths and angles would be wrong if they
    // differed.
    if (scan.xDpi <= 0 || scan.xDpi != scan.yDpi)
        Fail(kExitFailure,
             "the scan's resolution differs across and down, and photos cannot be cut from it. Next: "
             "scan without --split or --deskew");
    std::vector<CutPicture> cuts;
    for (const GlassArea& a : areas) cuts.push_back(CutOne(scan, area, a, reachIn));
    return cuts;
}

void WritePicture(ImageWriter& writer, const CutPicture& cut) {
    const Picture& p = cut.picture;
    const ImageFormatInfo page{static_cast<int>(p.width), static_cast<int>(p.height), p.channels * 8,
                               cut.xDpi, cut.yDpi};
    if (!writer.NewPage(page))
        Fail(kExitOutput, "the output cannot take this image: " + writer.Error() + ". " +
                              NextForWriteError(writer.Error()));
    // The whole picture goes out in one call with its own stride. Finish is not called here, so
    // more pages can follow on the same writer.
    if (!writer.WriteLines(p.pixels.data(), static_cast<int>(p.height), p.lineBytes))
        Fail(kExitOutput,
             "writing the image failed: " + writer.Error() + ". " + NextForWriteError(writer.Error()));
}

}  // namespace lumiscan
