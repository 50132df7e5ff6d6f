#include "virtual/optics.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "virtual/glass.h"
#include "virtual/virtual_scanner.h"

namespace lumikit::virt {

namespace {

constexpr double kRowsPerInch = MachineFacts::kOpticalDpi;
// The lens's blur: a Gaussian of 0.35 optical pixels (rms) at the sensor.
constexpr double kLensSigma = 0.35;
constexpr int kKeptRows = 64;  // enough for the longest sweep at 50 dpi and the blur round it
constexpr int kFine = 8;       // sub-rows per optical row when the y weights are built
constexpr int kPad = 1;        // columns kept beyond the window for the blur across

// The blur across the row, already integrated over the pixel's width: weights for the
// pixel itself and its two neighbours (further ones get less than 1e-5).
std::array<float, 2> AcrossWeights() {
    auto cdf = [](double x) { return 0.5 * std::erfc(-x / (kLensSigma * std::sqrt(2.0))); };
    const double w0 = cdf(0.5) - cdf(-0.5), w1 = cdf(1.5) - cdf(0.5);
    const double sum = w0 + 2 * w1;
    return {float(w0 / sum), float(w1 / sum)};
}

// The loops below run over whole rows, four columns at a time in vector registers.
typedef float V4 __attribute__((vector_size(16)));
V4 Load(const float* p) {
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void Store(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }

void Mix(float fr, float fg, float fb, const float* r, const float* g, const float* b, float* out, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) Store(out + i, fr * Load(r + i) + fg * Load(g + i) + fb * Load(b + i));
    for (; i < n; ++i) out[i] = fr * r[i] + fg * g[i] + fb * b[i];
}

void AddWeighted(float w, const float* row, float* sum, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) Store(sum + i, Load(sum + i) + w * Load(row + i));
    for (; i < n; ++i) sum[i] += w * row[i];
}

void BlurAcross(float w0, float w1, const float* sum, float* out, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4)
        Store(out + i, w0 * Load(sum + i + 1) + w1 * (Load(sum + i) + Load(sum + i + 2)));
    for (; i < n; ++i) out[i] = w0 * sum[i + 1] + w1 * (sum[i] + sum[i + 2]);
}

}  // namespace

const std::array<std::array<double, 3>, 3>& Optics::Filters() {
    // Dyed filters of a colour CCD: broad, overlapping pass bands.
    static const std::array<std::array<double, 3>, 3> kFilters = {
        {{0.80, 0.16, 0.04}, {0.11, 0.78, 0.11}, {0.04, 0.18, 0.78}}};
    return kFilters;
}

double Optics::Response(int channel, double v) {
    // Mild enough that the calibration and the grey ramp stay as they were to within a
    // level or two, strong enough that a colour matrix alone leaves the colours visibly
    // off: their channels bend apart.
    static constexpr double kExponent[3] = {1.07, 1.06, 1.05};
    return v <= 0 ? 0.0 : std::pow(v, kExponent[channel]);
}

namespace {

// The response by table, interpolated: the filtered light of a glass reflectance stays
// below 1; the table reaches 1.25 for room, and holds its last value beyond.
constexpr int kResponseSteps = 2048;
constexpr float kResponseTop = 1.25f;

struct ResponseTable {
    float v[3][kResponseSteps + 1];
    ResponseTable() {
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i <= kResponseSteps; ++i)
                v[c][i] = float(Optics::Response(c, double(i) * kResponseTop / kResponseSteps));
    }
};

void Bend(int channel, float* row, int n) {
    static const ResponseTable kTable;
    const float* t = kTable.v[channel];
    constexpr float kScale = kResponseSteps / kResponseTop;
    for (int i = 0; i < n; ++i) {
        const float x = std::clamp(row[i] * kScale, 0.0f, float(kResponseSteps) - 1e-3f);
        const int k = int(x);
        row[i] = t[k] + (t[k + 1] - t[k]) * (x - float(k));
    }
}

}  // namespace

Optics::Optics(const Glass& glass, bool curved) : m_glass(glass), m_curved(curved), m_rows(kKeptRows) {}

void Optics::SetWindow(int u0, int n) {
    if (u0 == m_u0 && n == m_n) return;
    m_u0 = u0;
    m_n = std::max(n, 0);
    for (Row& r : m_rows) r.valid = false;
}

// One optical row of the glass through the colour filters, with one column to spare on
// each side for the blur across, which is applied to whole lines (it is linear, so it
// makes no difference where it is applied, and a line needs it once).
const float* Optics::CachedRow(long index, int channel) {
    Row& row = m_rows[size_t(((index % kKeptRows) + kKeptRows) % kKeptRows)];
    if (!row.valid || row.index != index) {
        const int n = m_n + 2 * kPad;
        const double y = (index + 0.5) / kRowsPerInch;
        for (int c = 0; c < 3; ++c) {
            m_scratch[c].resize(size_t(n));
            m_glass.Row(y, c, m_u0 - kPad, n, m_scratch[c].data());
        }
        const auto& f = Filters();
        const float* r = m_scratch[0].data();
        const float* g = m_scratch[1].data();
        const float* b = m_scratch[2].data();
        for (int c = 0; c < 3; ++c) {
            row.v[c].resize(size_t(n));
            Mix(float(f[c][0]), float(f[c][1]), float(f[c][2]), r, g, b, row.v[c].data(), n);
            if (m_curved) Bend(c, row.v[c].data(), n);
        }
        row.index = index;
        row.valid = true;
    }
    return row.v[channel].data();
}

// Weights of the optical rows for a sweep from y0 to y1 (in rows): the sweep, widened by
// the pixel's own height and blurred by the lens, integrated over each row.
void Optics::Weights(double y0, double y1) {
    if (y1 < y0) std::swap(y0, y1);
    const double reach = 3.0 * kLensSigma + 0.5;
    const double lo = y0 - reach, hi = y1 + reach;
    m_first = long(std::floor(lo));
    const long last = long(std::floor(hi));
    const int rows = int(last - m_first + 1);
    m_weights.assign(size_t(rows), 0.0);
    // The aperture swept over [y0 - 1/2, y1 + 1/2] gives a trapezoid; blur it with the
    // lens on a fine grid and collect each fine step into its row.
    const double len = y1 - y0;
    auto trapezoid = [&](double y) {
        if (len < 1e-9) return std::fabs(y - y0) < 0.5 ? 1.0 : 0.0;
        return std::max(0.0, std::min(y + 0.5, y1) - std::max(y - 0.5, y0));
    };
    const int fine = rows * kFine;
    m_fine.assign(size_t(fine), 0.0);
    const double step = 1.0 / kFine;
    for (int k = 0; k < fine; ++k) m_fine[size_t(k)] = trapezoid(m_first + (k + 0.5) * step);
    static const std::vector<double> kTaps = [] {
        const int n = int(std::ceil(3.0 * kLensSigma * kFine));
        std::vector<double> t(size_t(2 * n + 1));
        double sum = 0;
        for (int d = -n; d <= n; ++d) {
            const double x = d / (kLensSigma * kFine);
            sum += t[size_t(d + n)] = std::exp(-0.5 * x * x);
        }
        for (double& v : t) v /= sum;
        return t;
    }();
    const int taps = int(kTaps.size() / 2);
    double total = 0;
    for (int k = 0; k < fine; ++k) {
        double v = 0;
        for (int d = -taps; d <= taps; ++d) {
            const int j = k - d;
            if (j >= 0 && j < fine) v += kTaps[size_t(d + taps)] * m_fine[size_t(j)];
        }
        m_weights[size_t(k / kFine)] += v;
        total += v;
    }
    if (total > 0)
        for (double& w : m_weights) w /= total;
}

void Optics::Line(double y0, double y1, int channel, float* out) {
    if (m_n <= 0) return;
    Weights(y0 * kRowsPerInch, y1 * kRowsPerInch);
    const int n = m_n + 2 * kPad;
    m_sum.assign(size_t(n), 0.0f);
    float* sum = m_sum.data();
    for (size_t j = 0; j < m_weights.size(); ++j) {
        const float w = float(m_weights[j]);
        if (w < 1e-5f) continue;
        AddWeighted(w, CachedRow(m_first + long(j), channel), sum, n);
    }
    static const auto kAcross = AcrossWeights();
    BlurAcross(kAcross[0], kAcross[1], sum, out, m_n);
}

}  // namespace lumikit::virt
