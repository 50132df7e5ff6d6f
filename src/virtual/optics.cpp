#include "virtual/optics.h"

#include <algorithm>
#include <cmath>

#include "virtual/glass.h"
#include "virtual/virtual_scanner.h"

namespace lumikit::virt {

namespace {

constexpr double kRowsPerInch = MachineFacts::kOpticalDpi;
// The lens's blur: a Gaussian of 0.35 optical pixels (rms) at the sensor.
constexpr double kLensSigma = 0.35;
constexpr int kKeptRows = 64;  // enough for the longest sweep at 50 dpi and the blur round it
constexpr int kFine = 16;      // sub-rows per optical row when the y weights are built

// The blur across the row, already integrated over the pixel's width: weights for the
// pixel itself and its neighbours at distance 1 and 2.
std::array<float, 3> AcrossWeights() {
    auto cdf = [](double x) { return 0.5 * std::erfc(-x / (kLensSigma * std::sqrt(2.0))); };
    const double w0 = cdf(0.5) - cdf(-0.5), w1 = cdf(1.5) - cdf(0.5), w2 = cdf(2.5) - cdf(1.5);
    const double sum = w0 + 2 * (w1 + w2);
    return {float(w0 / sum), float(w1 / sum), float(w2 / sum)};
}

}  // namespace

const std::array<std::array<double, 3>, 3>& Optics::Filters() {
    // Dyed filters of a colour CCD: broad, overlapping pass bands.
    static const std::array<std::array<double, 3>, 3> kFilters = {{{0.80, 0.16, 0.04},
                                                                   {0.11, 0.78, 0.11},
                                                                   {0.04, 0.18, 0.78}}};
    return kFilters;
}

Optics::Optics(const Glass& glass) : m_glass(glass), m_rows(kKeptRows) {}

void Optics::SetWindow(int u0, int n) {
    if (u0 == m_u0 && n == m_n) return;
    m_u0 = u0;
    m_n = std::max(n, 0);
    for (Row& r : m_rows) r.valid = false;
}

// One optical row of the glass through the colour filters and blurred across.
const float* Optics::CachedRow(long index, int channel) {
    Row& row = m_rows[size_t(((index % kKeptRows) + kKeptRows) % kKeptRows)];
    if (!row.valid || row.index != index) {
        const int pad = 2, n = m_n + 2 * pad;
        const double y = (index + 0.5) / kRowsPerInch;
        for (int c = 0; c < 3; ++c) {
            m_scratch[c].resize(size_t(n));
            m_glass.Row(y, c, m_u0 - pad, n, m_scratch[c].data());
        }
        const auto& f = Filters();
        const auto w = AcrossWeights();
        for (int c = 0; c < 3; ++c) {
            row.v[c].resize(size_t(m_n));
            const float* r = m_scratch[0].data();
            const float* g = m_scratch[1].data();
            const float* b = m_scratch[2].data();
            const float fr = float(f[c][0]), fg = float(f[c][1]), fb = float(f[c][2]);
            float* out = row.v[c].data();
            for (int i = 0; i < m_n; ++i) {
                auto mix = [&](int k) { return fr * r[k] + fg * g[k] + fb * b[k]; };
                const int k = i + pad;
                out[i] = w[0] * mix(k) + w[1] * (mix(k - 1) + mix(k + 1)) + w[2] * (mix(k - 2) + mix(k + 2));
            }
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
    std::fill(out, out + m_n, 0.0f);
    for (size_t j = 0; j < m_weights.size(); ++j) {
        const float w = float(m_weights[j]);
        if (w < 1e-5f) continue;
        const float* row = CachedRow(m_first + long(j), channel);
        for (int i = 0; i < m_n; ++i) out[i] += w * row[i];
    }
}

}  // namespace lumikit::virt
