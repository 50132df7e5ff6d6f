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

bool ReadLayout(cmsHANDLE it8, ChartReference& chart) {
    const char* frame = cmsIT8GetProperty(it8, "LUMIKIT_FRAME_MM");
    const char* patch = cmsIT8GetProperty(it8, "LUMIKIT_PATCH_MM");
    if (frame == nullptr || patch == nullptr) return false;
    if (std::sscanf(frame, "%lf %lf", &chart.frameWidthMm, &chart.frameHeightMm) != 2) return false;
    chart.patchMm = std::atof(patch);
    if (const char* line = cmsIT8GetProperty(it8, "LUMIKIT_FRAME_LINE_MM"))
        chart.frameLineMm = std::atof(line);
    return chart.frameWidthMm > 0 && chart.frameHeightMm > 0 && chart.patchMm > 0 && chart.frameLineMm > 0;
}

// 255 for black, 0 for white: the darkness of the pixel's lightest channel.
int Darkness(const RgbImage& im, double x, double y) {
    const int xi = std::clamp(int(x), 0, im.width - 1), yi = std::clamp(int(y), 0, im.height - 1);
    const unsigned char* p = &im.rgb[(size_t(yi) * size_t(im.width) + size_t(xi)) * 3];
    return 255 - std::max({p[0], p[1], p[2]});
}

// The frame's sides in pixels, and the points that test a place for it: on the middle of
// each side's line, and 1 mm outside it on the white round the frame.
struct FrameProbe {
    double w = 0, h = 0;
    std::vector<double> line[2], outside[2];  // offsets (x, y) from the outer corner

    FrameProbe(const ChartReference& c, double xDpi, double yDpi) {
        w = c.frameWidthMm * xDpi / kMmPerInch, h = c.frameHeightMm * yDpi / kMmPerInch;
        const double lx = c.frameLineMm * xDpi / kMmPerInch / 2, ly = c.frameLineMm * yDpi / kMmPerInch / 2;
        const double ox = xDpi / kMmPerInch, oy = yDpi / kMmPerInch;
        constexpr int kPerSide = 12;
        for (int i = 0; i < kPerSide; ++i) {
            const double fx = w * (i + 0.5) / kPerSide, fy = h * (i + 0.5) / kPerSide;
            Add(fx, ly, fx, -oy);         // top
            Add(fx, h - ly, fx, h + oy);  // bottom
            Add(lx, fy, -ox, fy);         // left
            Add(w - lx, fy, w + ox, fy);  // right
        }
    }
    void Add(double x, double y, double xo, double yo) {
        line[0].push_back(x), line[1].push_back(y), outside[0].push_back(xo), outside[1].push_back(yo);
    }
    // How much darker the frame's line is than the white round it, with the corner at (x, y).
    int Score(const RgbImage& im, int x, int y) const {
        int sum = 0;
        for (size_t i = 0; i < line[0].size(); ++i)
            sum += Darkness(im, x + line[0][i], y + line[1][i]) -
                   Darkness(im, x + outside[0][i], y + outside[1][i]);
        return sum;
    }
};

// Mean levels over the middle half of the patch (its edges are blurred by the lens).
void Sample(const RgbImage& im, double cx, double cy, double halfX, double halfY, double out[3]) {
    const int x0 = std::max(0, int(std::ceil(cx - halfX))), x1 = std::min(im.width - 1, int(cx + halfX));
    const int y0 = std::max(0, int(std::ceil(cy - halfY))), y1 = std::min(im.height - 1, int(cy + halfY));
    double sum[3] = {};
    long n = 0;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x, ++n)
            for (int c = 0; c < 3; ++c)
                sum[c] += im.rgb[(size_t(y) * size_t(im.width) + size_t(x)) * 3 + size_t(c)];
    for (int c = 0; c < 3; ++c) out[c] = n > 0 ? sum[c] / double(n) : 0;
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
    if (!ReadLayout(it8.get(), chart)) {
        error = path +
                ": no chart layout (LUMIKIT_FRAME_MM and LUMIKIT_PATCH_MM); lumiscan profile reads "
                "charts made by scripts/make-profile-chart";
        return false;
    }
    const int sets = int(cmsIT8GetPropertyDbl(it8.get(), "NUMBER_OF_SETS"));
    for (int s = 0; s < sets; ++s) {
        ChartPatch p;
        // Without a buffer the name comes from the parser's own memory (with one, it
        // fills a fixed 1 KB whatever the name's length).
        const char* name = cmsIT8GetPatchName(it8.get(), s, nullptr);
        p.id = name ? name : std::to_string(s + 1);
        p.xMm = Field(it8.get(), s, "X_MM"), p.yMm = Field(it8.get(), s, "Y_MM");
        if (std::isnan(p.xMm) || std::isnan(p.yMm) || !ReadColour(it8.get(), s, p)) {
            error = path + ": patch " + p.id + " has no position (X_MM, Y_MM) or no LAB or XYZ values";
            return false;
        }
        chart.patches.push_back(p);
    }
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
    const FrameProbe probe(chart, image.xDpi, image.yDpi);
    const int xs = int(image.width - probe.w), ys = int(image.height - probe.h);
    if (xs < 0 || ys < 0) {
        error = "the scanned area is smaller than the chart's frame";
        return false;
    }
    // Every place the frame fits; the best score is a small plateau (the probes stay on
    // the line for shifts under half its width), whose middle is the frame.
    std::vector<int> scores(size_t(xs + 1) * size_t(ys + 1));
    int best = 0;
    for (int y = 0; y <= ys; ++y)
        for (int x = 0; x <= xs; ++x)
            best = std::max(best, scores[size_t(y) * size_t(xs + 1) + size_t(x)] = probe.Score(image, x, y));
    const int points = int(probe.line[0].size());
    // The line must stand out clearly: half of full black against the white beside it.
    if (best < points * 128) {
        error = "no frame of the chart (" + std::to_string(int(chart.frameWidthMm)) + " x " +
                std::to_string(int(chart.frameHeightMm)) + " mm) on the scan";
        return false;
    }
    double sx = 0, sy = 0;
    long n = 0;
    for (int y = 0; y <= ys; ++y)
        for (int x = 0; x <= xs; ++x)
            if (scores[size_t(y) * size_t(xs + 1) + size_t(x)] * 20 >= best * 19) sx += x, sy += y, ++n;
    const double x0 = sx / double(n), y0 = sy / double(n);
    const double half = chart.patchMm / 4;
    for (ChartPatch& p : chart.patches)
        Sample(image, x0 + p.xMm * image.xDpi / kMmPerInch, y0 + p.yMm * image.yDpi / kMmPerInch,
               half * image.xDpi / kMmPerInch, half * image.yDpi / kMmPerInch, p.device);
    return true;
}

}  // namespace lumiscan
