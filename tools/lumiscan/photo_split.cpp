#include "photo_split.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <tuple>

namespace lumiscan {

namespace {

constexpr double kRadians = M_PI / 180.0;

// ---- The lid as the preview's rim shows it -------------------------------------------------

// The rim's pixels this far in from the edge (the outermost line can be the glass's edge).
constexpr long kRimFrom = 1, kRimTo = 5;
// A pixel whose level lies this many spreads from the lid's (and at least kMinLevels) is
// not lid; an edge whose gradient is this many times the lid's usual one is a photo's.
constexpr double kLidSpreads = 6, kMinLevels = 6, kGradientTimes = 6, kMinGradient = 10;
// A component that fills less of its smallest enclosing rectangle than this is not one
// photo (two touching, overlapping, or torn).
constexpr double kRectangular = 0.9;

struct LidModel {
    std::array<double, 3> level{}, spread{};
    double gradient = 0;  // the usual size of the lid's gradient
};

double Median(std::vector<double>& v) {
    if (v.empty()) return 0;
    const auto mid = v.begin() + static_cast<long>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// The median and the robust spread (the median absolute deviation as a standard deviation).
std::pair<double, double> MedianSpread(std::vector<double> v) {
    const double m = Median(v);
    for (double& x : v) x = std::fabs(x - m);
    return {m, 1.4826 * Median(v)};
}

bool OnRim(long x, long y, long w, long h) {
    const long d = std::min(std::min(x, y), std::min(w - 1 - x, h - 1 - y));
    return d >= kRimFrom && d < kRimTo;
}

// Sum of the channels' levels: the brightness the gradient is taken of.
std::vector<int> Brightness(const Picture& p) {
    std::vector<int> b(static_cast<size_t>(p.width * p.height));
    for (long y = 0; y < p.height; ++y) {
        const unsigned char* line = p.Line(y);
        for (long x = 0; x < p.width; ++x) {
            int sum = 0;
            for (int c = 0; c < p.channels; ++c) sum += line[x * p.channels + c];
            b[static_cast<size_t>(y * p.width + x)] = sum * 3 / p.channels;
        }
    }
    return b;
}

// The gradient's size at a pixel inside the image (0 on the outermost lines).
int Gradient(const std::vector<int>& b, long w, long h, long x, long y) {
    if (x < 1 || y < 1 || x >= w - 1 || y >= h - 1) return 0;
    const size_t i = static_cast<size_t>(y * w + x);
    return (std::abs(b[i + 1] - b[i - 1]) +
            std::abs(b[i + static_cast<size_t>(w)] - b[i - static_cast<size_t>(w)])) /
           3;
}

LidModel MeasureLid(const Picture& p, const std::vector<int>& bright) {
    std::array<std::vector<double>, 3> levels;
    std::vector<double> gradients;
    for (long y = 0; y < p.height; ++y)
        for (long x = 0; x < p.width; ++x) {
            if (!OnRim(x, y, p.width, p.height)) continue;
            for (int c = 0; c < p.channels; ++c)
                levels[static_cast<size_t>(c)].push_back(p.Line(y)[x * p.channels + c]);
            gradients.push_back(Gradient(bright, p.width, p.height, x, y));
        }
    LidModel lid;
    for (int c = 0; c < 3; ++c) {
        const auto [m, s] = MedianSpread(levels[static_cast<size_t>(std::min(c, p.channels - 1))]);
        lid.level[static_cast<size_t>(c)] = m;
        lid.spread[static_cast<size_t>(c)] = s;
    }
    // The median of a size, not of a signed value: its spread is the median itself.
    lid.gradient = Median(gradients) + MedianSpread(gradients).second;
    return lid;
}

// Pixels that are surely not lid: their colour, or an edge through them.
std::vector<uint8_t> PhotoEvidence(const Picture& p, const std::vector<int>& bright, const LidModel& lid) {
    std::vector<uint8_t> mask(static_cast<size_t>(p.width * p.height), 0);
    const double gradientLevel = std::max(kMinGradient, kGradientTimes * lid.gradient);
    for (long y = 0; y < p.height; ++y) {
        const unsigned char* line = p.Line(y);
        for (long x = 0; x < p.width; ++x) {
            bool photo = Gradient(bright, p.width, p.height, x, y) > gradientLevel;
            for (int c = 0; c < p.channels && !photo; ++c) {
                const auto k = static_cast<size_t>(c);
                photo = std::fabs(line[x * p.channels + c] - lid.level[k]) >
                        std::max(kMinLevels, kLidSpreads * lid.spread[k]);
            }
            mask[static_cast<size_t>(y * p.width + x)] = photo;
        }
    }
    return mask;
}

// Flood fill over the pixels whose mask is `from`, from `seeds`, setting them to `to`.
void Flood(std::vector<uint8_t>& mask, long w, long h, std::vector<long> seeds, uint8_t from, uint8_t to) {
    while (!seeds.empty()) {
        const long i = seeds.back();
        seeds.pop_back();
        if (mask[static_cast<size_t>(i)] != from) continue;
        mask[static_cast<size_t>(i)] = to;
        const long x = i % w, y = i / w;
        if (x > 0) seeds.push_back(i - 1);
        if (x < w - 1) seeds.push_back(i + 1);
        if (y > 0) seeds.push_back(i - w);
        if (y < h - 1) seeds.push_back(i + w);
    }
}

// The lid: what the rim reaches without crossing photo evidence. Everything else (the
// photos with the lid-white borders their outlines enclose) becomes 1, the lid 0.
void FillPhotos(std::vector<uint8_t>& mask, long w, long h) {
    constexpr uint8_t kOutside = 2;
    std::vector<long> rim;
    for (long x = 0; x < w; ++x) rim.insert(rim.end(), {x, (h - 1) * w + x});
    for (long y = 0; y < h; ++y) rim.insert(rim.end(), {y * w, y * w + w - 1});
    Flood(mask, w, h, rim, 0, kOutside);
    for (uint8_t& m : mask) m = m == kOutside ? 0 : 1;
}

// ---- The outline of one photo ---------------------------------------------------------------

struct Point {
    double x, y;
};

double Cross(const Point& o, const Point& a, const Point& b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// The convex hull, counter-clockwise (monotone chain).
std::vector<Point> Hull(std::vector<Point> pts) {
    std::sort(pts.begin(), pts.end(),
              [](const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    if (pts.size() < 3) return pts;
    std::vector<Point> hull(2 * pts.size());
    size_t k = 0;
    for (size_t i = 0; i < pts.size(); ++i) {
        while (k >= 2 && Cross(hull[k - 2], hull[k - 1], pts[i]) <= 0) --k;
        hull[k++] = pts[i];
    }
    for (size_t i = pts.size() - 1, t = k + 1; i > 0; --i) {
        while (k >= t && Cross(hull[k - 2], hull[k - 1], pts[i - 1]) <= 0) --k;
        hull[k++] = pts[i - 1];
    }
    hull.resize(k - 1);
    return hull;
}

// The smallest rectangle round the hull: one of its sides lies along a side of the hull.
GlassArea SmallestRectangle(const std::vector<Point>& hull) {
    GlassArea best;
    double bestArea = -1;
    for (size_t i = 0; i < hull.size(); ++i) {
        const Point& a = hull[i];
        const Point& b = hull[(i + 1) % hull.size()];
        const double len = std::hypot(b.x - a.x, b.y - a.y);
        if (len <= 0) continue;
        const double ux = (b.x - a.x) / len, uy = (b.y - a.y) / len;
        double lo1 = 1e18, hi1 = -1e18, lo2 = 1e18, hi2 = -1e18;
        for (const Point& p : hull) {
            const double s = p.x * ux + p.y * uy, t = -p.x * uy + p.y * ux;
            lo1 = std::min(lo1, s), hi1 = std::max(hi1, s), lo2 = std::min(lo2, t), hi2 = std::max(hi2, t);
        }
        const double area = (hi1 - lo1) * (hi2 - lo2);
        if (bestArea >= 0 && area >= bestArea) continue;
        bestArea = area;
        // The side's direction as a turn of the photo's upper edge: a quarter turn at most
        // either way, so that the photo's width lies across.
        double deg = std::atan2(-uy, ux) / kRadians;
        double w = hi1 - lo1, h = hi2 - lo2;
        while (deg > 45) deg -= 90, std::swap(w, h);
        while (deg <= -45) deg += 90, std::swap(w, h);
        const double ms = (lo1 + hi1) / 2, mt = (lo2 + hi2) / 2;
        best.cx = ms * ux - mt * uy;
        best.cy = ms * uy + mt * ux;
        best.width = w, best.height = h, best.degrees = deg;
    }
    return best;
}

// One connected part of the photo mask: its pixel count, bounding box and the corners
// of its leftmost and rightmost pixel on each line (enough for the convex hull).
struct Component {
    long count = 0, left, top, right, bottom;  // [left, right) x [top, bottom)
    std::vector<Point> corners;
};

// Labels the part that `start` belongs to and gathers it, in one flood.
Component Collect(std::vector<uint8_t>& mask, long w, long h, long start, uint8_t label) {
    Component c{0, w, h, 0, 0, {}};
    std::vector<long> rowMin(static_cast<size_t>(h), w), rowMax(static_cast<size_t>(h), -1);
    std::vector<long> seeds{start};
    while (!seeds.empty()) {
        const long i = seeds.back();
        seeds.pop_back();
        if (mask[static_cast<size_t>(i)] != 1) continue;
        mask[static_cast<size_t>(i)] = label;
        const long x = i % w, y = i / w;
        ++c.count;
        c.left = std::min(c.left, x), c.right = std::max(c.right, x + 1);
        c.top = std::min(c.top, y), c.bottom = std::max(c.bottom, y + 1);
        rowMin[static_cast<size_t>(y)] = std::min(rowMin[static_cast<size_t>(y)], x);
        rowMax[static_cast<size_t>(y)] = std::max(rowMax[static_cast<size_t>(y)], x);
        if (x > 0) seeds.push_back(i - 1);
        if (x < w - 1) seeds.push_back(i + 1);
        if (y > 0) seeds.push_back(i - w);
        if (y < h - 1) seeds.push_back(i + w);
    }
    for (long y = c.top; y < c.bottom; ++y) {
        if (rowMax[static_cast<size_t>(y)] < 0) continue;
        const auto yy = static_cast<double>(y);
        const auto l = static_cast<double>(rowMin[static_cast<size_t>(y)]);
        const auto r = static_cast<double>(rowMax[static_cast<size_t>(y)] + 1);
        c.corners.insert(c.corners.end(), {{l, yy}, {l, yy + 1}, {r, yy}, {r, yy + 1}});
    }
    return c;
}

GlassArea AreaOf(const Component& c, long w, long h) {
    GlassArea a = SmallestRectangle(Hull(c.corners));
    a.left = static_cast<double>(c.left), a.top = static_cast<double>(c.top);
    a.right = static_cast<double>(c.right), a.bottom = static_cast<double>(c.bottom);
    const double filled = static_cast<double>(c.count) / std::max(1.0, a.width * a.height);
    if (c.left == 0 || c.top == 0 || c.right == w || c.bottom == h) {
        a.single = false;
        a.why = "it touches the edge of the glass";
    } else if (filled < kRectangular) {
        a.single = false;
        a.why = "photos touching or overlapping";
    }
    return a;
}

}  // namespace

Picture Picture::Blank(long width, long height, int channels) {
    Picture p;
    p.width = width, p.height = height, p.channels = channels;
    p.lineBytes = (width * channels + 3) / 4 * 4;
    p.pixels.assign(static_cast<size_t>(p.lineBytes * height), 0);
    return p;
}

GlassArea Scaled(const GlassArea& a, double dx, double dy, double scale) {
    GlassArea s = a;
    s.left = (a.left + dx) * scale, s.right = (a.right + dx) * scale;
    s.top = (a.top + dy) * scale, s.bottom = (a.bottom + dy) * scale;
    s.cx = (a.cx + dx) * scale, s.cy = (a.cy + dy) * scale;
    s.width = a.width * scale, s.height = a.height * scale;
    return s;
}

std::vector<GlassArea> FindPhotos(const Picture& preview, double dpi, double minSquareInches) {
    const long w = preview.width, h = preview.height;
    std::vector<GlassArea> found;
    if (w < 2 * kRimTo || h < 2 * kRimTo || dpi <= 0) return found;
    const std::vector<int> bright = Brightness(preview);
    const LidModel lid = MeasureLid(preview, bright);
    std::vector<uint8_t> mask = PhotoEvidence(preview, bright, lid);
    FillPhotos(mask, w, h);
    const double minPixels = minSquareInches * dpi * dpi;
    for (long i = 0; i < w * h; ++i) {
        if (mask[static_cast<size_t>(i)] != 1) continue;
        const Component c = Collect(mask, w, h, i, 2);  // 0 lid, 1 photo not yet taken, 2 taken
        if (static_cast<double>(c.count) < minPixels) continue;
        found.push_back(Scaled(AreaOf(c, w, h), 0, 0, 1.0 / dpi));
    }
    std::sort(found.begin(), found.end(), [](const GlassArea& a, const GlassArea& b) {
        return a.top != b.top ? a.top < b.top : a.left < b.left;
    });
    return found;
}

// ---- Edges on the scan ----------------------------------------------------------------------

namespace {

// A profile steps this far (pixels) from the lid into the photo.
constexpr double kStep = 0.5;
// Of a profile's samples, the outermost this many lie on the lid for sure: its level there.
constexpr int kLidSamples = 4;
// Levels a sample may lie from the lid's (beyond its spread) and still be lid.
constexpr double kLidSlack = 2, kEdgeSpreads = 5;
// A shadow is the lid's colour, darker; it reaches this far (inches) from a photo at most.
constexpr double kShadowReachIn = 0.6 / 25.4, kShadowMin = 0.2, kShadowTint = 0.04;
// Where the photo's own level is taken, pixels inside where the profile first meets it.
constexpr double kInside = 1.5;
// Edge points further than this (pixels) from a side's line are not on the edge.
constexpr double kOffLine = 1.2;
// A side with fewer of its profiles on one straight line is not a photo's edge.
constexpr double kStraightShare = 0.6;
// The sides of one photo are parallel or square to each other within this (degrees).
constexpr double kSquareWithin = 1.0;

struct Sample {
    std::array<double, 3> v{};
};

Sample Bilinear(const Picture& p, double x, double y) {
    // Continuous coordinates: pixel (i, j) has its centre at (i + 0.5, j + 0.5).
    const double fx = std::clamp(x - 0.5, 0.0, static_cast<double>(p.width - 1));
    const double fy = std::clamp(y - 0.5, 0.0, static_cast<double>(p.height - 1));
    const long x0 = std::min(static_cast<long>(fx), p.width - 2 < 0 ? 0 : p.width - 2);
    const long y0 = std::min(static_cast<long>(fy), p.height - 2 < 0 ? 0 : p.height - 2);
    const long x1 = std::min(x0 + 1, p.width - 1), y1 = std::min(y0 + 1, p.height - 1);
    const double ax = fx - static_cast<double>(x0), ay = fy - static_cast<double>(y0);
    Sample s;
    const int n = p.channels;
    for (int c = 0; c < n; ++c) {
        const double top = p.Line(y0)[x0 * n + c] * (1 - ax) + p.Line(y0)[x1 * n + c] * ax;
        const double low = p.Line(y1)[x0 * n + c] * (1 - ax) + p.Line(y1)[x1 * n + c] * ax;
        s.v[static_cast<size_t>(c)] = top * (1 - ay) + low * ay;
    }
    for (int c = n; c < 3; ++c) s.v[static_cast<size_t>(c)] = s.v[0];
    return s;
}

enum class Seen { Lid, Shadow, Photo };

Seen Classify(const Sample& s, const LidModel& lid) {
    bool isLid = true;
    double dot = 0, norm = 0;
    for (size_t c = 0; c < 3; ++c) {
        isLid = isLid && std::fabs(s.v[c] - lid.level[c]) <= kEdgeSpreads * lid.spread[c] + kLidSlack;
        dot += s.v[c] * lid.level[c], norm += lid.level[c] * lid.level[c];
    }
    if (isLid) return Seen::Lid;
    const double k = norm > 0 ? dot / norm : 0;
    if (k < kShadowMin || k > 1) return Seen::Photo;
    for (size_t c = 0; c < 3; ++c)
        if (std::fabs(s.v[c] - k * lid.level[c]) >
            kEdgeSpreads * lid.spread[c] + kShadowTint * lid.level[c] + kLidSlack)
            return Seen::Photo;
    return Seen::Shadow;
}

// One side of the photo as the guess places it: its middle, the direction along it and
// the outward normal, and its length.
struct Side {
    Point mid, along, out;
    double length;
};

std::array<Side, 4> SidesOf(const GlassArea& g) {
    const double a = g.degrees * kRadians;
    const Point e1{std::cos(a), -std::sin(a)}, e2{std::sin(a), std::cos(a)};
    auto at = [&](double s, double t) {
        return Point{g.cx + s * e1.x + t * e2.x, g.cy + s * e1.y + t * e2.y};
    };
    return {{{at(0, -g.height / 2), e1, {-e2.x, -e2.y}, g.width},
             {at(0, g.height / 2), e1, e2, g.width},
             {at(-g.width / 2, 0), e2, {-e1.x, -e1.y}, g.height},
             {at(g.width / 2, 0), e2, e1, g.height}}};
}

struct SideFit {
    std::vector<Point> points;  // where the profiles enter the photo
    Point centroid{0, 0}, direction{0, 0};
    long inliers = 0, profiles = 0;
};

// Where, between the samples at d0 (outside) and d1 (inside), the profile crosses the
// middle between its levels there: the edge as the blur of the optics leaves it.
double MiddleCrossing(const Picture& scan, const Side& side, Point base, double d0, double d1) {
    auto at = [&](double d) { return Bilinear(scan, base.x + d * side.out.x, base.y + d * side.out.y); };
    const Sample in = at(d1);
    auto distance = [&](const Sample& s) {
        double sum = 0;
        for (size_t c = 0; c < 3; ++c) sum += (in.v[c] - s.v[c]) * (in.v[c] - s.v[c]);
        return sum;
    };
    // Outside: the sample least like the photo among the last few, the darkest of a shadow.
    double norm = distance(at(d0));
    for (double d = d0 + kStep; d <= d0 + 2 * kStep; d += kStep)
        if (distance(at(d)) > norm) norm = distance(at(d)), d0 = d;
    const Sample o = at(d0);
    if (norm <= 0) return d0 - kStep / 2;
    double before = 0, d = d0;
    for (; d > d1 + kStep / 2; d -= kStep / 2) {
        const Sample s = at(d - kStep / 2);
        double t = 0;
        for (size_t c = 0; c < 3; ++c) t += (s.v[c] - o.v[c]) * (in.v[c] - o.v[c]);
        t /= norm;
        if (t >= 0.5) return d - kStep / 2 * (t - 0.5) / std::max(t - before, 1e-9);
        before = t;
    }
    return d;
}

// Where the profile through `base` (from `reach` outside to `reach` and the shadow's
// reach inside) enters the photo: past the lid and at most the shadow's reach of shadow,
// or where a shadow after the lid ends. False when it never does.
bool EdgeOnProfile(const Picture& scan, const Side& side, Point base, double reach, double shadowPx,
                   const LidModel& lid, Point& edge) {
    const int steps = static_cast<int>((2 * reach + shadowPx) / kStep);
    double shadowFrom = 0;
    bool inShadow = false;
    int seenLid = 0;
    for (int i = 0; i <= steps; ++i) {
        const double d = reach - i * kStep;
        const Sample s = Bilinear(scan, base.x + d * side.out.x, base.y + d * side.out.y);
        const Seen seen = Classify(s, lid);
        // A shadow lies only along a photo's edge: what follows it is the photo, even a
        // border as light as the lid.
        if (seen == Seen::Lid && !(inShadow && seenLid > 0)) {
            ++seenLid;
            continue;
        }
        if (seen == Seen::Shadow && (!inShadow || shadowFrom - d < shadowPx)) {
            if (!inShadow) shadowFrom = d, inShadow = true;
            continue;
        }
        if (seenLid == 0) return false;  // no lid outside: another photo, or the guess is off
        const double at = MiddleCrossing(scan, side, base, d + kStep, d - kInside);
        edge = {base.x + at * side.out.x, base.y + at * side.out.y};
        return true;
    }
    return false;
}

LidModel LidOutside(const Picture& scan, const Side& side, double reach) {
    std::array<std::vector<double>, 3> levels;
    for (double s = -0.4; s <= 0.4; s += 0.02)
        for (int i = 0; i < kLidSamples; ++i) {
            const double d = reach - i * kStep;
            const Sample v = Bilinear(scan, side.mid.x + s * side.length * side.along.x + d * side.out.x,
                                      side.mid.y + s * side.length * side.along.y + d * side.out.y);
            for (size_t c = 0; c < 3; ++c) levels[c].push_back(v.v[c]);
        }
    LidModel lid;
    for (size_t c = 0; c < 3; ++c) std::tie(lid.level[c], lid.spread[c]) = MedianSpread(levels[c]);
    return lid;
}

// The straight line through the points (total least squares) of those within kOffLine of
// the last one, twice over.
void FitLine(SideFit& f, const Point& along) {
    std::vector<uint8_t> use(f.points.size(), 1);
    f.direction = along;
    for (int round = 0; round < 3; ++round) {
        double n = 0, sx = 0, sy = 0;
        for (size_t i = 0; i < f.points.size(); ++i)
            if (use[i]) n += 1, sx += f.points[i].x, sy += f.points[i].y;
        if (n < 2) break;
        f.centroid = {sx / n, sy / n};
        double xx = 0, yy = 0, xy = 0;
        for (size_t i = 0; i < f.points.size(); ++i) {
            if (!use[i]) continue;
            const double dx = f.points[i].x - f.centroid.x, dy = f.points[i].y - f.centroid.y;
            xx += dx * dx, yy += dy * dy, xy += dx * dy;
        }
        const double t = 0.5 * std::atan2(2 * xy, xx - yy);
        f.direction = {std::cos(t), std::sin(t)};
        if (f.direction.x * along.x + f.direction.y * along.y < 0)
            f.direction = {-f.direction.x, -f.direction.y};
        f.inliers = 0;
        for (size_t i = 0; i < f.points.size(); ++i) {
            const double dx = f.points[i].x - f.centroid.x, dy = f.points[i].y - f.centroid.y;
            use[i] = std::fabs(dx * f.direction.y - dy * f.direction.x) <= kOffLine;
            f.inliers += use[i];
        }
    }
}

SideFit MeasureSide(const Picture& scan, const Side& side, double reach, double shadowPx) {
    SideFit f;
    const LidModel lid = LidOutside(scan, side, reach);
    const auto count = std::max<long>(16, static_cast<long>(side.length / 2));
    for (long k = 0; k < count; ++k) {
        const double s =
            (-0.42 + 0.84 * static_cast<double>(k) / static_cast<double>(count - 1)) * side.length;
        const Point base{side.mid.x + s * side.along.x, side.mid.y + s * side.along.y};
        Point edge{};
        ++f.profiles;
        if (EdgeOnProfile(scan, side, base, reach, shadowPx, lid, edge)) f.points.push_back(edge);
    }
    FitLine(f, side.along);
    return f;
}

// The turn a side's line gives the photo: top and bottom run along its width, left and
// right down its height.
double TurnOf(const SideFit& f, bool acrossWidth) {
    return acrossWidth ? std::atan2(-f.direction.y, f.direction.x) / kRadians
                       : std::atan2(f.direction.x, f.direction.y) / kRadians;
}

// The median distance of a side's points (those on its line) along `axis`.
double Offset(const SideFit& f, const Point& axis) {
    std::vector<double> v;
    for (const Point& p : f.points) {
        const double dx = p.x - f.centroid.x, dy = p.y - f.centroid.y;
        if (std::fabs(dx * f.direction.y - dy * f.direction.x) <= kOffLine)
            v.push_back(p.x * axis.x + p.y * axis.y);
    }
    return Median(v);
}

}  // namespace

bool MeasurePhoto(const Picture& scan, double dpi, const GlassArea& guess, double guessReach,
                  PhotoEdges& edges, std::string& why) {
    const std::array<Side, 4> sides = SidesOf(guess);
    std::array<SideFit, 4> fits;
    double turn = 0, weight = 0, lo = 1e9, hi = -1e9;
    for (size_t i = 0; i < 4; ++i) {
        fits[i] = MeasureSide(scan, sides[i], guessReach, kShadowReachIn * dpi);
        if (static_cast<double>(fits[i].inliers) < kStraightShare * static_cast<double>(fits[i].profiles)) {
            why = "its edges are not straight";
            return false;
        }
        const double t = TurnOf(fits[i], i < 2);
        turn += t * static_cast<double>(fits[i].inliers), weight += static_cast<double>(fits[i].inliers);
        lo = std::min(lo, t), hi = std::max(hi, t);
    }
    if (hi - lo > kSquareWithin) {
        why = "its edges are not square to each other";
        return false;
    }
    edges.degrees = turn / weight;
    const double a = edges.degrees * kRadians;
    const Point e1{std::cos(a), -std::sin(a)}, e2{std::sin(a), std::cos(a)};
    const double top = Offset(fits[0], e2), bottom = Offset(fits[1], e2);
    const double left = Offset(fits[2], e1), right = Offset(fits[3], e1);
    edges.width = right - left, edges.height = bottom - top;
    const double ms = (left + right) / 2, mt = (top + bottom) / 2;
    edges.cx = ms * e1.x + mt * e2.x;
    edges.cy = ms * e1.y + mt * e2.y;
    if (std::fabs(edges.width - guess.width) > 2 * guessReach ||
        std::fabs(edges.height - guess.height) > 2 * guessReach) {
        why = "its edges on the scan are not where the preview showed them";
        return false;
    }
    return true;
}

Picture CutPhoto(const Picture& scan, const PhotoEdges& e) {
    // A pixel inside the edges on every side: the outermost pixels sampled then lie wholly
    // on the photo, never on the pixels the edge runs through.
    const long w = std::max(1L, std::lround(e.width) - 2), h = std::max(1L, std::lround(e.height) - 2);
    Picture out = Picture::Blank(w, h, scan.channels);
    const double a = e.degrees * kRadians;
    const Point e1{std::cos(a), -std::sin(a)}, e2{std::sin(a), std::cos(a)};
    const double s0 = -(static_cast<double>(w) - 1) / 2, t0 = -(static_cast<double>(h) - 1) / 2;
    const int n = scan.channels;
    for (long j = 0; j < h; ++j) {
        unsigned char* line = out.Line(j);
        const double t = t0 + static_cast<double>(j);
        double x = e.cx + s0 * e1.x + t * e2.x, y = e.cy + s0 * e1.y + t * e2.y;
        for (long i = 0; i < w; ++i, x += e1.x, y += e1.y) {
            const Sample s = Bilinear(scan, x, y);
            for (int c = 0; c < n; ++c)
                line[i * n + c] = static_cast<unsigned char>(s.v[static_cast<size_t>(c)] + 0.5);
        }
    }
    return out;
}

Picture CutArea(const Picture& scan, const GlassArea& box) {
    const long l = std::clamp(static_cast<long>(std::floor(box.left)), 0L, scan.width - 1);
    const long t = std::clamp(static_cast<long>(std::floor(box.top)), 0L, scan.height - 1);
    const long r = std::clamp(static_cast<long>(std::ceil(box.right)), l + 1, scan.width);
    const long b = std::clamp(static_cast<long>(std::ceil(box.bottom)), t + 1, scan.height);
    Picture out = Picture::Blank(r - l, b - t, scan.channels);
    for (long y = t; y < b; ++y)
        std::copy_n(scan.Line(y) + l * scan.channels, (r - l) * scan.channels, out.Line(y - t));
    return out;
}

CutResult CutFromScan(const Picture& scan, double dpi, const GlassArea& area, double reach) {
    CutResult cut;
    cut.why = area.why;
    if (area.single && MeasurePhoto(scan, dpi, area, reach, cut.edges, cut.why)) {
        cut.straight = true;
        cut.picture = CutPhoto(scan, cut.edges);
    } else {
        cut.picture = CutArea(scan, area);
    }
    return cut;
}

namespace {

// Looking for the photos needs no more than a preview's resolution.
constexpr double kFindingDpi = 50;

// The scan reduced by a whole factor, each pixel the mean of the block it stands for.
Picture Reduced(const Picture& scan, long factor) {
    Picture out = Picture::Blank(scan.width / factor, scan.height / factor, scan.channels);
    const int n = scan.channels;
    std::vector<long> sum(static_cast<size_t>(out.width * n));
    for (long y = 0; y < out.height; ++y) {
        std::fill(sum.begin(), sum.end(), 0);
        for (long k = 0; k < factor; ++k) {
            const unsigned char* line = scan.Line(y * factor + k);
            for (long x = 0; x < out.width * factor; ++x)
                for (int c = 0; c < n; ++c) sum[static_cast<size_t>((x / factor) * n + c)] += line[x * n + c];
        }
        for (long i = 0; i < out.width * n; ++i)
            out.Line(y)[i] = static_cast<unsigned char>(sum[static_cast<size_t>(i)] / (factor * factor));
    }
    return out;
}

}  // namespace

std::vector<CutResult> CutPhotosFromScan(const Picture& scan, double dpi, std::vector<GlassArea>* areas) {
    const long factor = std::max(1L, static_cast<long>(dpi / kFindingDpi));
    const double findingDpi = dpi / static_cast<double>(factor);
    Picture small = factor > 1 ? Reduced(scan, factor) : Picture{};
    const std::vector<GlassArea> found = FindPhotos(factor > 1 ? small : scan, findingDpi);
    std::vector<CutResult> cuts;
    for (const GlassArea& a : found)
        cuts.push_back(CutFromScan(scan, dpi, Scaled(a, 0, 0, dpi), 3 * static_cast<double>(factor)));
    if (areas) *areas = found;
    return cuts;
}

}  // namespace lumiscan
