#include "chart_finder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include <lcms2.h>

namespace lumiscan {

namespace {

constexpr double kMmPerInch = 25.4;

// Little CMS reports what it could not parse through a handler; the last message is kept
// for ours.
thread_local std::string g_lcmsMessage;
void KeepMessage(cmsContext, cmsUInt32Number, const char* text) { g_lcmsMessage = text ? text : ""; }

struct It8Closer {
    void operator()(void* h) const { cmsIT8Free(h); }
};
struct ContextCloser {
    void operator()(void* c) const { cmsDeleteContext(static_cast<cmsContext>(c)); }
};

// A number from a field of the table, or NaN when the field or value is missing.
double Field(cmsHANDLE it8, int set, const char* name) {
    if (cmsIT8FindDataFormat(it8, name) < 0) return std::nan("");
    const char* text = cmsIT8GetDataRowCol(it8, set, cmsIT8FindDataFormat(it8, name));
    if (text == nullptr || *text == '\0') return std::nan("");
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    return end != text && *end == '\0' ? v : std::nan("");
}

// The patch's colour from LAB_*, else from XYZ_*.
bool ReadColour(cmsHANDLE it8, int set, ChartPatch& p) {
    const double L = Field(it8, set, "LAB_L"), a = Field(it8, set, "LAB_A"), b = Field(it8, set, "LAB_B");
    const double X = Field(it8, set, "XYZ_X"), Y = Field(it8, set, "XYZ_Y"), Z = Field(it8, set, "XYZ_Z");
    cmsCIELab lab{L, a, b};
    cmsCIEXYZ xyz{X / 100, Y / 100, Z / 100};
    if (!std::isnan(L) && !std::isnan(a) && !std::isnan(b)) {
        cmsLab2XYZ(cmsD50_XYZ(), &xyz, &lab);
    } else if (!std::isnan(X) && !std::isnan(Y) && !std::isnan(Z)) {
        cmsXYZ2Lab(cmsD50_XYZ(), &lab, &xyz);
    } else {
        return false;
    }
    p.lab[0] = lab.L, p.lab[1] = lab.a, p.lab[2] = lab.b;
    p.xyz[0] = xyz.X, p.xyz[1] = xyz.Y, p.xyz[2] = xyz.Z;
    return true;
}

// lumikit's own layout: the frame's size and each patch's place in millimetres.
bool ReadFramedLayout(cmsHANDLE it8, ChartReference& chart) {
    const char* frame = cmsIT8GetProperty(it8, "LUMIKIT_FRAME_MM");
    const char* patch = cmsIT8GetProperty(it8, "LUMIKIT_PATCH_MM");
    if (frame == nullptr || patch == nullptr) return false;
    if (std::sscanf(frame, "%lf %lf", &chart.widthMm, &chart.heightMm) != 2) return false;
    const double patchMm = std::atof(patch);
    if (chart.widthMm <= 0 || chart.heightMm <= 0 || patchMm <= 0) return false;
    chart.layout = ChartLayout::Framed;
    chart.aspect = chart.heightMm / chart.widthMm;
    chart.patchFraction = patchMm / chart.widthMm;
    return true;
}

// The IT8.7/2 grid, in pitches: 22 x 12 patches, a gap of half a pitch, the grey row.
constexpr int kIt8Columns = 22, kIt8Rows = 12, kIt8Greys = 24;
constexpr double kIt8GreyGap = 0.5, kIt8Height = kIt8Rows + kIt8GreyGap + 1;

// The patch's place from its IT8.7/2 name (A01-L22, GS00-GS23); false for other names.
bool PlaceIt8Patch(const std::string& id, ChartPatch& p) {
    int n = 0;
    char row = 0, tail = 0;
    if (std::sscanf(id.c_str(), "GS%2d%c", &n, &tail) == 1 && id.size() <= 4 && n >= 0 && n < kIt8Greys) {
        p.u = (n + 0.5) / kIt8Greys;
        p.v = (kIt8Rows + kIt8GreyGap + 0.5) / kIt8Height;
        return true;
    }
    if (std::sscanf(id.c_str(), "%c%2d%c", &row, &n, &tail) == 2 && id.size() <= 3 && row >= 'A' &&
        row < 'A' + kIt8Rows && n >= 1 && n <= kIt8Columns) {
        p.u = (n - 0.5) / kIt8Columns;
        p.v = (row - 'A' + 0.5) / kIt8Height;
        return true;
    }
    return false;
}

bool HasFields(cmsHANDLE it8, const char* const (&names)[3]) {
    for (const char* n : names)
        if (cmsIT8FindDataFormat(it8, n) < 0) return false;
    return true;
}

// Every patch's colour and place; false with `error` saying what is missing.
bool ReadPatches(cmsHANDLE it8, const std::string& path, ChartReference& chart, std::string& error) {
    static const char* const kLab[3] = {"LAB_L", "LAB_A", "LAB_B"};
    static const char* const kXyz[3] = {"XYZ_X", "XYZ_Y", "XYZ_Z"};
    if (!HasFields(it8, kLab) && !HasFields(it8, kXyz)) {
        error = path + ": no colour fields (LAB_L, LAB_A, LAB_B or XYZ_X, XYZ_Y, XYZ_Z, under D50)";
        return false;
    }
    const int sets = int(cmsIT8GetPropertyDbl(it8, "NUMBER_OF_SETS"));
    for (int s = 0; s < sets; ++s) {
        ChartPatch p;
        // Without a buffer the name comes from the parser's own memory (with one, it
        // fills a fixed 1 KB whatever the name's length).
        const char* name = cmsIT8GetPatchName(it8, s, nullptr);
        p.id = name ? name : std::to_string(s + 1);
        if (chart.layout == ChartLayout::Framed) {
            const double x = Field(it8, s, "X_MM"), y = Field(it8, s, "Y_MM");
            if (std::isnan(x) || std::isnan(y)) {
                error = path + ": patch " + p.id + " has no position (X_MM, Y_MM)";
                return false;
            }
            p.u = x / chart.widthMm, p.v = y / chart.heightMm;
        } else if (!PlaceIt8Patch(p.id, p)) {
            error = path + ": patch \"" + p.id +
                    "\" is not named as on an IT8.7/2 target (A01-L22, GS00-GS23), and the file has no "
                    "layout of its own (LUMIKIT_FRAME_MM, LUMIKIT_PATCH_MM, X_MM, Y_MM)";
            return false;
        }
        if (!ReadColour(it8, s, p)) {
            error = path + ": patch " + p.id + " has no LAB or XYZ values";
            return false;
        }
        chart.patches.push_back(p);
    }
    return true;
}

// 255 for black, 0 for white: the darkness of the pixel's darkest channel, so that a
// saturated light colour (yellow) stands out from the lid as well as a dark one.
int Darkness(const RgbImage& im, int x, int y) {
    const unsigned char* p = &im.rgb[(size_t(y) * size_t(im.width) + size_t(x)) * 3];
    return 255 - std::min({p[0], p[1], p[2]});
}

// The lid's white: the lightest level most of the scan reaches (a few bright specks aside).
int WhiteDarkness(const RgbImage& im) {
    std::vector<long> histogram(256);
    for (int y = 0; y < im.height; ++y)
        for (int x = 0; x < im.width; ++x) ++histogram[size_t(Darkness(im, x, y))];
    const long skip = long(im.width) * im.height / 100;
    long seen = 0;
    for (int d = 0; d < 256; ++d)
        if ((seen += histogram[size_t(d)]) > skip) return d;
    return 0;
}

struct Point {
    double x, y;  // millimetres from the scan's top-left corner
};

// Runs of dark pixels along a line or a column: the first and last pixel of those at
// least `minimum` long, so that a speck of dust beside the chart is not taken for it.
struct Runs {
    int start = -1, first = -1, last = -1;
    void Step(bool dark, int i, int minimum) {
        if (!dark) {
            start = -1;
            return;
        }
        if (start < 0) start = i;
        if (i - start + 1 < minimum) return;
        if (first < 0) first = start;
        last = i;
    }
};

// The outline of what stands out from the lid: the ends of the dark runs of every line
// and of every column (the outline's convex hull is among them).
std::vector<Point> Outline(const RgbImage& im) {
    const int white = WhiteDarkness(im);
    // Halfway to black: the lid's shading and the blur at the scan's edges stay below it,
    // dark and saturated patches are well above it.
    const int threshold = white + (255 - white) / 2;
    const double mx = kMmPerInch / im.xDpi, my = kMmPerInch / im.yDpi;
    constexpr double kShortestRunMm = 1.5;  // dust is smaller, a patch far larger
    const int minX = std::max(1, int(kShortestRunMm / mx)), minY = std::max(1, int(kShortestRunMm / my));
    std::vector<Runs> columns(size_t(im.width));
    std::vector<Point> points;
    for (int y = 0; y < im.height; ++y) {
        Runs line;
        for (int x = 0; x < im.width; ++x) {
            const bool dark = Darkness(im, x, y) > threshold;
            line.Step(dark, x, minX);
            columns[size_t(x)].Step(dark, y, minY);
        }
        if (line.first >= 0)
            points.push_back({(line.first + 0.5) * mx, (y + 0.5) * my}),
                points.push_back({(line.last + 0.5) * mx, (y + 0.5) * my});
    }
    for (int x = 0; x < im.width; ++x)
        if (const Runs& c = columns[size_t(x)]; c.first >= 0)
            points.push_back({(x + 0.5) * mx, (c.first + 0.5) * my}),
                points.push_back({(x + 0.5) * mx, (c.last + 0.5) * my});
    return points;
}

// The rectangle round the outline at an angle: its corner and sides along the turned axes.
struct Box {
    double angle = 0, a0 = 0, b0 = 0, width = 0, height = 0;
    double Area() const { return width * height; }
};

Box BoxAt(const std::vector<Point>& points, double degrees) {
    const double t = degrees * M_PI / 180, c = std::cos(t), s = std::sin(t);
    double a0 = HUGE_VAL, a1 = -HUGE_VAL, b0 = HUGE_VAL, b1 = -HUGE_VAL;
    for (const Point& p : points) {
        const double a = p.x * c + p.y * s, b = -p.x * s + p.y * c;
        a0 = std::min(a0, a), a1 = std::max(a1, a), b0 = std::min(b0, b), b1 = std::max(b1, b);
    }
    return Box{degrees, a0, b0, a1 - a0, b1 - b0};
}

// The chart lies where its rectangle is smallest: a coarse search over twice the angles
// the chart may lie at, then a fine one round the best.
constexpr double kSearchDegrees = 2 * kMaxChartAngleDegrees;
Box SmallestBox(const std::vector<Point>& points) {
    Box best = BoxAt(points, 0);
    for (double d = -kSearchDegrees; d <= kSearchDegrees; d += 0.25)
        if (const Box b = BoxAt(points, d); b.Area() < best.Area()) best = b;
    const double centre = best.angle;
    for (double d = centre - 0.25; d <= centre + 0.25; d += 0.01)
        if (const Box b = BoxAt(points, d); b.Area() < best.Area()) best = b;
    return best;
}

std::string Millimetres(double w, double h) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f x %.0f mm", w, h);
    return text;
}

// Whether the box has the chart's size (framed) or proportion (IT8.7/2); `error` if not.
bool BoxFits(const Box& box, const ChartReference& chart, std::string& error) {
    constexpr double kTolerance = 0.04;
    const bool framed = chart.layout == ChartLayout::Framed;
    const bool fits = framed ? std::abs(box.width / chart.widthMm - 1) < kTolerance &&
                                   std::abs(box.height / chart.heightMm - 1) < kTolerance
                             : std::abs(box.height / box.width / chart.aspect - 1) < kTolerance;
    if (fits) return true;
    error = framed ? "no frame of the chart (" + Millimetres(chart.widthMm, chart.heightMm) + ") on the scan"
                   : "no IT8.7/2 patch area (22 x 13.5 patch pitches) on the scan";
    error += box.width > 0 ? "; what stands out from the lid spans " + Millimetres(box.width, box.height)
                           : "; nothing stands out from the lid";
    return false;
}

// Mean levels over the middle of the patch (its edges are blurred by the lens), sampled
// on the chart's own axes at the scan's pixel pitch.
void Sample(const RgbImage& im, const Box& box, const ChartPatch& p, double half, double out[3]) {
    const double t = box.angle * M_PI / 180, c = std::cos(t), s = std::sin(t);
    const double step = kMmPerInch / std::max(im.xDpi, im.yDpi);
    const double ca = box.a0 + p.u * box.width, cb = box.b0 + p.v * box.height;
    double sum[3] = {};
    long n = 0;
    for (double db = -half; db <= half; db += step)
        for (double da = -half; da <= half; da += step) {
            const double a = ca + da, b = cb + db;
            const int x = int(std::floor((a * c - b * s) * im.xDpi / kMmPerInch));
            const int y = int(std::floor((a * s + b * c) * im.yDpi / kMmPerInch));
            if (x < 0 || y < 0 || x >= im.width || y >= im.height) continue;
            const unsigned char* px = &im.rgb[(size_t(y) * size_t(im.width) + size_t(x)) * 3];
            for (int k = 0; k < 3; ++k) sum[k] += px[k];
            ++n;
        }
    for (int k = 0; k < 3; ++k) out[k] = n > 0 ? sum[k] / double(n) : 0;
}

}  // namespace

bool LoadChartReference(const std::string& path, ChartReference& chart, std::string& error) {
    std::unique_ptr<void, ContextCloser> context(cmsCreateContext(nullptr, nullptr));
    cmsSetLogErrorHandlerTHR(static_cast<cmsContext>(context.get()), KeepMessage);
    g_lcmsMessage.clear();
    std::unique_ptr<void, It8Closer> it8(
        cmsIT8LoadFromFile(static_cast<cmsContext>(context.get()), path.c_str()));
    if (!it8) {
        error =
            path + ": not a CGATS reference file" + (g_lcmsMessage.empty() ? "" : " (" + g_lcmsMessage + ")");
        return false;
    }
    chart = ChartReference{};
    if (const char* d = cmsIT8GetProperty(it8.get(), "DESCRIPTOR")) chart.description = d;
    if (!ReadFramedLayout(it8.get(), chart)) {
        chart.layout = ChartLayout::It872;
        chart.aspect = kIt8Height / kIt8Columns;
        chart.patchFraction = 1.0 / kIt8Greys;  // the grey patches are the narrowest
    }
    if (!ReadPatches(it8.get(), path, chart, error)) return false;
    // A matrix and three curves need the greys and a good many colours besides.
    constexpr size_t kFewestPatches = 24;
    if (chart.patches.size() < kFewestPatches) {
        error = path + ": " + std::to_string(chart.patches.size()) + " patches are too few for a profile (" +
                std::to_string(kFewestPatches) + " at least)";
        return false;
    }
    return true;
}

bool MeasureChart(const RgbImage& image, ChartReference& chart, std::string& error) {
    if (image.width <= 0 || image.height <= 0 || image.xDpi <= 0 || image.yDpi <= 0) {
        error = "the scan is empty";
        return false;
    }
    const std::vector<Point> outline = Outline(image);
    Box box = outline.empty() ? Box{} : SmallestBox(outline);
    if (!outline.empty()) {
        // The outline runs through the edge pixels' centres: the chart reaches half a
        // pixel further each way.
        const double px = kMmPerInch / std::min(image.xDpi, image.yDpi);
        box.a0 -= px / 2, box.b0 -= px / 2, box.width += px, box.height += px;
    }
    // At the end of the search the chart may lie further still (or be turned a quarter),
    // and its rectangle there is no true one: the angle is only a bound.
    const bool atBound = std::abs(box.angle) >= kSearchDegrees - 0.3;
    if (!atBound && !BoxFits(box, chart, error)) return false;
    chart.angleDegrees = box.angle;
    if (std::abs(box.angle) > kMaxChartAngleDegrees) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "the chart lies %s%.1f degrees askew, more than the %.0f it can be read at",
                      atBound ? "at least " : "", std::abs(box.angle), kMaxChartAngleDegrees);
        error = text;
        return false;
    }
    // Sample the middle half of the patch (a quarter of its side each way).
    const double half = chart.patchFraction * box.width / 4;
    for (ChartPatch& p : chart.patches) Sample(image, box, p, half, p.device);
    return true;
}

}  // namespace lumiscan
