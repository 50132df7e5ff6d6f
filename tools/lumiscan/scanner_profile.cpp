#include "scanner_profile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <lcms2.h>

#include "icc_profile.h"

namespace lumiscan {

namespace {

constexpr int kLevels = 256;
// A patch whose reference is this close to the grey axis counts as grey.
constexpr double kGreyChroma = 1.5;
constexpr size_t kFewestGreys = 6;
const double kD50[3] = {0.9642, 1.0, 0.8249};

using Curve = std::vector<float>;

// The curve's value at a fractional level, between its table entries.
double At(const Curve& c, double level) {
    const double x = std::clamp(level, 0.0, double(kLevels - 1));
    const int i = std::min(int(x), kLevels - 2);
    return c[size_t(i)] + (c[size_t(i) + 1] - c[size_t(i)]) * (x - i);
}

// Channel `ch`'s curve through the greys: level -> Y, straight between the greys, towards
// zero below the darkest, on along the last step above the lightest.
bool GreyCurve(std::vector<std::pair<double, double>> points, Curve& curve) {
    std::sort(points.begin(), points.end());
    // Greys of the same level are one point; Y never falls as the level rises.
    std::vector<std::pair<double, double>> p;
    for (const auto& q : points) {
        if (!p.empty() && q.first - p.back().first < 0.25) {
            p.back().second = std::max(p.back().second, q.second);
            continue;
        }
        p.push_back({q.first, p.empty() ? q.second : std::max(q.second, p.back().second)});
    }
    if (p.size() < 3 || p.back().second <= p.front().second) return false;
    curve.assign(kLevels, 0.0f);
    size_t k = 0;
    for (int x = 0; x < kLevels; ++x) {
        while (k + 2 < p.size() && x > p[k + 1].first) ++k;
        double y;
        if (x < p.front().first)
            y = p.front().second * x / p.front().first;  // a black above zero falls off to zero
        else
            y = p[k].second +
                (p[k + 1].second - p[k].second) * (x - p[k].first) / (p[k + 1].first - p[k].first);
        curve[size_t(x)] = float(std::max(0.0, y));
    }
    return true;
}

bool IsGrey(const ChartPatch& p) { return std::hypot(p.lab[1], p.lab[2]) < kGreyChroma; }

bool ShaperCurves(const std::vector<ChartPatch>& patches, Curve curves[3], std::string& error) {
    size_t greys = 0;
    for (const ChartPatch& p : patches) greys += IsGrey(p);
    if (greys < kFewestGreys) {
        error = "the chart has " + std::to_string(greys) + " grey patches; the tone curves need " +
                std::to_string(kFewestGreys) + " at least";
        return false;
    }
    for (int c = 0; c < 3; ++c) {
        std::vector<std::pair<double, double>> points;
        for (const ChartPatch& p : patches)
            if (IsGrey(p)) points.push_back({p.device[c], p.xyz[1]});
        if (!GreyCurve(points, curves[c])) {
            error = "the scan's greys do not get lighter with the light: is the chart under the lid?";
            return false;
        }
    }
    return true;
}

// Solves a 3x3 system by Cramer's rule; false when it is singular.
bool Solve3(const double a[3][3], const double b[3], double x[3]) {
    auto det = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double d = det(a);
    if (std::fabs(d) < 1e-12) return false;
    for (int j = 0; j < 3; ++j) {
        double m[3][3];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) m[r][c] = c == j ? b[r] : a[r][c];
        x[j] = det(m) / d;
    }
    return true;
}

// Row i of the matrix by least squares: XYZ_i ~ m . s. With `neutral`, m sums to the D50
// white's component, so that equal s (a grey) gives a grey: m3 = w - m1 - m2, and the
// fit is over (s1 - s3, s2 - s3) only.
bool FitRow(const std::vector<std::array<double, 3>>& s, const std::vector<ChartPatch>& patches, int i,
            bool neutral, double m[3]) {
    double a[3][3] = {}, b[3] = {};
    const int n = neutral ? 2 : 3;
    for (size_t k = 0; k < s.size(); ++k) {
        double u[3] = {s[k][0], s[k][1], s[k][2]};
        double t = patches[k].xyz[i];
        if (neutral) u[0] -= s[k][2], u[1] -= s[k][2], t -= kD50[i] * s[k][2];
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) a[r][c] += u[r] * u[c];
            b[r] += u[r] * t;
        }
    }
    if (neutral) a[2][2] = 1, b[2] = 0;  // the third unknown is fixed by the others
    if (!Solve3(a, b, m)) return false;
    if (neutral) m[2] = kD50[i] - m[0] - m[1];
    return true;
}

}  // namespace

std::vector<unsigned char> FitScannerProfile(const std::vector<ChartPatch>& patches, ProfileFit fit,
                                             const std::string& description, std::string& error) {
    Curve curves[3];
    const bool shaper = fit == ProfileFit::MatrixShaper;
    if (shaper) {
        if (!ShaperCurves(patches, curves, error)) return {};
    } else {
        for (Curve& c : curves) {
            c.resize(kLevels);
            for (int x = 0; x < kLevels; ++x) c[size_t(x)] = float(x) / float(kLevels - 1);
        }
    }
    // A curve must stay within 0..1: one that climbs past 1 before the top level is
    // scaled down, and the matrix takes the scale back.
    double top = 1;
    for (const Curve& c : curves) top = std::max(top, double(c.back()));
    for (Curve& c : curves)
        for (float& v : c) v = float(v / top);
    std::vector<std::array<double, 3>> s;
    for (const ChartPatch& p : patches)
        s.push_back({At(curves[0], p.device[0]) * top, At(curves[1], p.device[1]) * top,
                     At(curves[2], p.device[2]) * top});
    double matrix[3][3];
    for (int i = 0; i < 3; ++i) {
        if (!FitRow(s, patches, i, shaper, matrix[i])) {
            error = "the chart's colours cannot give a colour matrix (too few different colours)";
            return {};
        }
        for (double& v : matrix[i]) v *= top;
    }
    std::vector<unsigned char> bytes = MakeMatrixShaperProfile(matrix, curves, description);
    if (bytes.empty()) error = "Little CMS could not make the profile";
    return bytes;
}

ProfileAccuracy CheckScannerProfile(const std::vector<unsigned char>& profile,
                                    const std::vector<ChartPatch>& patches, std::string& error) {
    ProfileAccuracy acc;
    cmsHPROFILE scanner = cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()));
    cmsHPROFILE srgb = cmsOpenProfileFromMem(SrgbProfile().data(), cmsUInt32Number(SrgbProfile().size()));
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM toSrgb = scanner && srgb ? cmsCreateTransform(scanner, TYPE_RGB_8, srgb, TYPE_RGB_8,
                                                                INTENT_RELATIVE_COLORIMETRIC, 0)
                                           : nullptr;
    cmsHTRANSFORM toLab =
        srgb && lab ? cmsCreateTransform(srgb, TYPE_RGB_8, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0)
                    : nullptr;
    if (toSrgb && toLab) {
        for (const ChartPatch& p : patches) {
            unsigned char in[3], out[3];
            for (int c = 0; c < 3; ++c)
                in[c] = static_cast<unsigned char>(std::lround(std::clamp(p.device[c], 0.0, 255.0)));
            cmsDoTransform(toSrgb, in, out, 1);
            cmsCIELab got{}, want{p.lab[0], p.lab[1], p.lab[2]};
            cmsDoTransform(toLab, out, &got, 1);
            const double de = cmsCIE2000DeltaE(&want, &got, 1, 1, 1);
            acc.mean += de;
            if (de > acc.max || acc.patches == 0) acc.max = de, acc.worst = p.id;
            ++acc.patches;
        }
        acc.mean /= std::max(1, acc.patches);
    } else {
        error = "the profile cannot convert the chart's colours";
    }
    if (toSrgb) cmsDeleteTransform(toSrgb);
    if (toLab) cmsDeleteTransform(toLab);
    for (cmsHPROFILE h : {scanner, srgb, lab})
        if (h) cmsCloseProfile(h);
    return acc;
}

}  // namespace lumiscan
