/*
 * Scans a chart of known reflectances and turns each patch into a pair of values, what it is made
 * of and what the scanner returned, which can then be compared as a colour difference.
 * MeasureChart connects first, since the chart's geometry comes from the active scanner, then
 * takes one scan around all the patches and averages the pixels inside each. The Lab functions
 * work on those results alone and need no scanner. Measured values stay encoded bytes from 0 to
 * 255 while reflectances are linear from 0 to 1, so each kind has its own way into Lab.
 */
#include "chart_measure.h"

#include <cmath>
#include <vector>

#include "lumikit/hwapi.h"
#include "lumikit/service.h"
#include "virtual/virtual_scanner.h"

namespace lumikit::chart {

namespace {

// A patch half an inch wide is averaged over its middle 0.34 inch; one narrower than 0.16 inch has
// no pixels left to average.
constexpr double kInset = 0.08;  // inches kept clear of each patch edge

// The origin and dpi are kept with the pixels because patches are given in inches on the glass and
// must be mapped into this buffer. ScanArea fills them in only once every line has arrived.
struct Scan {
    BITMAPINFOHEADER info{};
    long lineBytes = 0;
    std::vector<unsigned char> data;
    int dpi = 0;
    double left = 0, top = 0;
};

bool ScanArea(int dpi, bool rgbCorrect, const virt::RectIn& area, Scan& scan, std::string& error) {
    short status = 0;
    ScanStruct s{};
    SS_GetDefaultScanStruct(&status, &s);
    s.sh.nScanMode = 0;
    s.sh.nResolution = static_cast<int16_t>(dpi);
    s.sh.fLeft = static_cast<float>(area.left);
    s.sh.fTop = static_cast<float>(area.top);
    s.sh.fRight = static_cast<float>(area.right);
    s.sh.fBottom = static_cast<float>(area.bottom);
    // The service's flag switches the correction off, hence the inversion.
    s.bNoRGBCorrect = rgbCorrect ? 0 : 1;
    s.bToFile = 0;  // top line first, red-green-blue
    int topFirst = 0;
    if (!SS_ScanInit(&s, &scan.info, &scan.lineBytes, &topFirst) || scan.info.biBitCount != 24) {
        SS_ScanEnd();
        error = "the scan could not be started";
        return false;
    }
    const long height = scan.info.biHeight;
    scan.data.assign(static_cast<size_t>(scan.lineBytes * height), 0);
    long lines = 0;
    while (lines < height) {
        // Each call continues below the lines already received and asks for no more than fit: a
        // height of 600 is requested as 256, 256 and 88. The cap also keeps the count within a
        // short.
        const short n = SS_Scan(scan.data.data() + lines * scan.lineBytes,
                                static_cast<short>(std::min<long>(height - lines, 256)));
        if (n <= 0) break;
        lines += n;
    }
    SS_ScanEnd();
    if (lines < height) {
        error = "the scan ended early";
        return false;
    }
    scan.dpi = dpi;
    scan.left = area.left;
    scan.top = area.top;
    return true;
}

// Mean red, green and blue over the inner part of `r`.
Rgb MeanOver(const Scan& scan, const virt::RectIn& r) {
    // Inches on the glass become pixels from the scan's own origin: at 100 dpi with the scan
    // starting at 0.5, a patch edge at 1.0 plus the inset lands on pixel 58.
    const auto px = [&](double in, double origin) {
        return static_cast<long>(std::lround((in - origin) * scan.dpi));
    };
    const long x0 = std::max(0L, px(r.left + kInset, scan.left));
    const long x1 = std::min<long>(scan.info.biWidth, px(r.right - kInset, scan.left));
    const long y0 = std::max(0L, px(r.top + kInset, scan.top));
    const long y1 = std::min<long>(scan.info.biHeight, px(r.bottom - kInset, scan.top));
    Rgb sum{0, 0, 0};
    long n = 0;
    for (long y = y0; y < y1; ++y) {
        const unsigned char* line = scan.data.data() + y * scan.lineBytes;
        for (long x = x0; x < x1; ++x, ++n)
            for (int c = 0; c < 3; ++c) sum[c] += line[3 * x + c];
    }
    // An area with no pixels after clamping gives 0, not a division by zero.
    for (double& v : sum) v = n > 0 ? v / n : 0;
    return sum;
}

// Undoes the sRGB encoding, so byte 128 (0.502) becomes about 0.216.
double Linear(double encoded) {
    return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

// The straight piece takes over near zero and meets the cube root at 6/29. At t = 0 it gives 4/29,
// which makes L* exactly 0 for black.
double LabF(double t) {
    constexpr double d = 6.0 / 29.0;
    return t > d * d * d ? std::cbrt(t) : t / (3 * d * d) + 4.0 / 29.0;
}

}  // namespace

bool MeasureChart(int dpi, bool rgbCorrect, std::vector<Patch>& patches, std::string& error) {
    if (SS_ConnectScannerAuto() != 1) {
        error = "no scanner to connect to";
        return false;
    }
    const virt::ChartGeometry chart = virt::ActiveScanner()->Chart();
    if (chart.greySteps.empty() || chart.colourPatches.empty()) {
        error = "the scanner has no test chart on its glass";
        return false;
    }
    // One scan from the grey ramp to the black box covers every patch.
    virt::RectIn area = chart.greySteps.front();
    auto widen = [&](const virt::RectIn& r) {
        area = {std::min(area.left, r.left), std::min(area.top, r.top), std::max(area.right, r.right),
                std::max(area.bottom, r.bottom)};
    };
    for (const auto& r : chart.greySteps) widen(r);
    for (const auto& r : chart.colourPatches) widen(r);
    widen(chart.blackBox);
    Scan scan;
    if (!ScanArea(dpi, rgbCorrect, area, scan, error)) return false;

    // Cleared only after a successful scan, so a failure leaves the caller's list as it was.
    patches.clear();
    for (size_t k = 0; k < chart.greySteps.size(); ++k) {
        const double v = chart.greyReflectance[k];
        patches.push_back({"grey", {v, v, v}, MeanOver(scan, chart.greySteps[k])});
    }
    // The paper between the grey ramp and the colour patches.
    const virt::RectIn paper{chart.greySteps.front().left, chart.greySteps.front().bottom,
                             chart.greySteps.back().right, chart.colourPatches.front().top};
    const double w = chart.paperWhite;
    patches.push_back({"white", {w, w, w}, MeanOver(scan, paper)});
    patches.push_back({"black", {0.03, 0.03, 0.03}, MeanOver(scan, chart.blackBox)});
    for (size_t k = 0; k < chart.colourPatches.size(); ++k) {
        const auto& t = chart.colourReflectance[k];
        patches.push_back({"colour", {t[0], t[1], t[2]}, MeanOver(scan, chart.colourPatches[k])});
    }
    return true;
}

Rgb LabOfLinear(const Rgb& c) {
    // sRGB primaries, D65 white.
    const double x = 0.4124564 * c[0] + 0.3575761 * c[1] + 0.1804375 * c[2];
    // Y needs no division below because the white's Y is 1; linear {1, 1, 1} comes out as L* 100
    // with a* and b* practically 0.
    const double y = 0.2126729 * c[0] + 0.7151522 * c[1] + 0.0721750 * c[2];
    const double z = 0.0193339 * c[0] + 0.1191920 * c[1] + 0.9503041 * c[2];
    const double fx = LabF(x / 0.95047), fy = LabF(y), fz = LabF(z / 1.08883);
    return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

Rgb LabOfSrgbBytes(const Rgb& b) {
    return LabOfLinear({Linear(b[0] / 255.0), Linear(b[1] / 255.0), Linear(b[2] / 255.0)});
}

double DeltaE(const Rgb& a, const Rgb& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                     (a[2] - b[2]) * (a[2] - b[2]));
}

double MeanColourError(const std::vector<Patch>& patches) {
    double sum = 0;
    int n = 0;
    for (const Patch& p : patches) {
        if (p.kind != "colour") continue;
        // Only the measured side is decoded from sRGB, as the reflectance is already linear.
        sum += DeltaE(LabOfSrgbBytes(p.measured), LabOfLinear(p.reflectance));
        ++n;
    }
    return n > 0 ? sum / n : 0;
}

}  // namespace lumikit::chart
