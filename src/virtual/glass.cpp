#include "virtual/glass.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace lumikit::virt {

namespace {

constexpr double kPx = MachineFacts::kOpticalDpi;  // optical pixels per inch

// Materials of the machine around the document.
constexpr float kHousing[3] = {0.07f, 0.07f, 0.08f};     // dark plastic beyond the bed
constexpr float kGlassEdge[3] = {0.05f, 0.05f, 0.05f};   // black band before the origin
constexpr float kStrip[3] = {0.92f, 0.92f, 0.91f};       // calibration strip
constexpr float kFrame[3] = {0.10f, 0.10f, 0.11f};       // bed frame left/right of the glass
constexpr float kWhiteLid[3] = {0.82f, 0.83f, 0.86f};    // the lid's white foam, slightly blue
constexpr float kBlackLid[3] = {0.035f, 0.035f, 0.04f};  // a black backing sheet
// The foam is not even: a slow swell across and down of about a percent, and a fine
// grain of about a percent and a half from one optical pixel to the next.
constexpr double kLidSwell = 0.012, kLidGrain = 0.015;
// A photo lifts the lid by its thickness: along its edge the lid lies in a thin shadow,
// darkest at the edge and gone a few tenths of a millimetre out.
constexpr double kShadowReachPx = 10;  // optical pixels (0.42 mm)
constexpr double kShadowFallPx = 3.5;  // the distance over which it fades by e
constexpr double kShadowDepth = 0.45;  // the share of the light lost right at the edge
constexpr float kDust = 0.35f;

struct Speck {
    int u;     // first column
    double y;  // top, inches
};
// Dust on the calibration strip: small enough that the shading average must reject it.
constexpr Speck kSpecks[] = {{900, -0.605}, {2300, -0.58}, {3700, -0.52}, {4900, -0.45}};
constexpr int kSpeckSize = 3;  // columns, and steps along y

void Fill(float* out, int n, float v) { std::fill(out, out + n, v); }

// Fills columns [left, right) of the row that begins at column u0.
void FillSpan(float* out, int u0, int n, int left, int right, float v) {
    const int a = std::max(left, u0), b = std::min(right, u0 + n);
    for (int u = a; u < b; ++u) out[u - u0] = v;
}

// A fixed pseudo-random value in [-1, 1] for an optical pixel of the lid.
float Grain(int u, long row) {
    uint32_t h = uint32_t(u) * 0x9E3779B1u ^ uint32_t(row) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return float(h & 0xFFFF) / 32767.5f - 1.0f;
}

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16) | uint32_t(p[3]) << 24; }

}  // namespace

bool ReadBmpRgb(const std::string& path, int& width, int& height, double& dpi, std::vector<uint8_t>& rgb,
                std::string& error, std::vector<uint8_t>* alpha) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open glass image " + path;
        return false;
    }
    std::vector<uint8_t> file;
    uint8_t buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        file.insert(file.end(), buf, buf + got);
        if (file.size() > (size_t(1) << 30)) break;  // no page image is that large
    }
    std::fclose(f);
    if (!ParseBmpRgb(file.data(), file.size(), width, height, dpi, rgb, error, alpha)) {
        error += ": " + path;
        return false;
    }
    return true;
}

namespace {

// An 8-bit file's palette as RGB bytes; false when it does not fit before the pixels.
bool ReadPalette(const uint8_t* file, uint32_t headerSize, uint32_t dataOffset,
                 std::vector<uint8_t>& palette) {
    const uint64_t palStart = 14 + uint64_t(headerSize);
    const uint32_t used = Le32(&file[46]);
    const uint32_t count = used == 0 || used > 256 ? 256 : used;
    if (palStart + uint64_t(count) * 4 > dataOffset) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* q = &file[palStart + i * 4];
        palette[i * 3 + 0] = q[2];
        palette[i * 3 + 1] = q[1];
        palette[i * 3 + 2] = q[0];
    }
    return true;
}

// One line of the file as RGB bytes (and, for 32 bits, its fourth bytes into `alpha` when
// given); true when any of those is not 0.
bool DecodeRow(const uint8_t* src, int32_t w, uint16_t bits, const std::vector<uint8_t>& palette,
               uint8_t* dst, uint8_t* alpha) {
    bool any = false;
    for (int32_t x = 0; x < w; ++x) {
        if (bits == 8) {
            std::memcpy(dst + x * 3, &palette[size_t(src[x]) * 3], 3);
            continue;
        }
        const uint8_t* p = src + x * (bits / 8);
        dst[x * 3 + 0] = p[2];
        dst[x * 3 + 1] = p[1];
        dst[x * 3 + 2] = p[0];
        if (alpha != nullptr) any |= (alpha[x] = p[3]) != 0;
    }
    return any;
}

}  // namespace

bool ParseBmpRgb(const uint8_t* data, size_t size, int& width, int& height, double& dpi,
                 std::vector<uint8_t>& rgb, std::string& error, std::vector<uint8_t>* alpha) {
    const uint8_t* file = data;
    if (size < 54 || file[0] != 'B' || file[1] != 'M') {
        error = "glass image is not a BMP file";
        return false;
    }
    const uint32_t dataOffset = Le32(&file[10]);
    const uint32_t headerSize = Le32(&file[14]);
    const int32_t w = int32_t(Le32(&file[18]));
    const int32_t hRaw = int32_t(Le32(&file[22]));
    const uint16_t bits = Le16(&file[28]);
    const uint32_t compression = Le32(&file[30]);
    const int32_t ppm = int32_t(Le32(&file[38]));
    if (headerSize < 40 || w <= 0 || hRaw == 0 || hRaw == INT32_MIN || compression != 0 ||
        (bits != 8 && bits != 24 && bits != 32) || w > 100000 || std::abs(hRaw) > 100000) {
        error = "glass image must be an uncompressed 8-, 24- or 32-bit BMP";
        return false;
    }
    const int32_t h = std::abs(hRaw);
    const uint64_t stride = (uint64_t(w) * bits + 31) / 32 * 4;
    if (dataOffset > size || stride * uint64_t(h) > size - dataOffset) {
        error = "glass image is truncated";
        return false;
    }
    std::vector<uint8_t> palette(256 * 3, 0);
    if (bits == 8 && !ReadPalette(file, headerSize, dataOffset, palette)) {
        error = "glass image palette is truncated";
        return false;
    }
    width = w;
    height = h;
    dpi = ppm > 0 ? std::floor(ppm * 0.0254 + 0.5) : 0;  // stored as pixels per metre
    rgb.assign(size_t(w) * h * 3, 0);
    const bool wantAlpha = alpha != nullptr && bits == 32;
    if (alpha != nullptr) alpha->assign(wantAlpha ? size_t(w) * h : 0, 0);
    bool anyAlpha = false;
    for (int32_t row = 0; row < h; ++row) {
        const int32_t fileRow = hRaw > 0 ? h - 1 - row : row;  // bottom-up unless negative
        anyAlpha |= DecodeRow(&file[dataOffset + stride * uint64_t(fileRow)], w, bits, palette,
                              &rgb[size_t(row) * w * 3], wantAlpha ? &(*alpha)[size_t(row) * w] : nullptr);
    }
    if (wantAlpha && !anyAlpha) alpha->clear();
    return true;
}

std::unique_ptr<Glass> Glass::Create(const VirtualScannerConfig& config, std::string& error) {
    std::unique_ptr<Glass> g(new Glass());
    // The seed varies the mark a little, as no two specks are alike.
    g->m_speck = config.speck;
    g->m_speckColumn = config.speckColumn;
    g->m_speckWidth = 2 + int(config.seed % 2);
    g->m_speckDepth = float((config.speck == VirtualScannerConfig::Speck::Strip ? 0.45 : 0.35) +
                            0.05 * double(config.seed % 4));
    const float* lid = config.lid == VirtualScannerConfig::Lid::Black ? kBlackLid : kWhiteLid;
    std::copy(lid, lid + 3, g->m_lid);
    g->m_lidColumn.resize(size_t(MachineFacts::kBedWidthIn * kPx) + 1);
    for (size_t u = 0; u < g->m_lidColumn.size(); ++u)
        g->m_lidColumn[u] = float(1.0 + kLidSwell * (0.7 * std::sin(2 * M_PI * double(u) / 1900 + 0.9) +
                                                     0.3 * std::sin(2 * M_PI * double(u) / 610)));
    if (config.glassPath.empty()) {
        g->BuildChart(config.chartFrame);
        return g;
    }
    double fileDpi = 0;
    std::vector<uint8_t> alpha;
    if (!ReadBmpRgb(config.glassPath, g->m_bmpWidth, g->m_bmpHeight, fileDpi, g->m_bmp, error, &alpha))
        return nullptr;
    g->m_isChart = false;
    g->m_bmpDpi = config.glassDpi > 0 ? config.glassDpi : (fileDpi >= 10 ? fileDpi : 300.0);
    g->m_docWidthPx = g->m_bmpWidth * kPx / g->m_bmpDpi;
    g->m_docHeightPx = g->m_bmpHeight * kPx / g->m_bmpDpi;
    g->m_chart.pageWidth = g->m_docWidthPx / kPx;
    g->m_chart.pageHeight = g->m_docHeightPx / kPx;
    g->m_chart.calibrationStrip = {0, MachineFacts::kStripTopIn, MachineFacts::kBedWidthIn,
                                   MachineFacts::kStripBottomIn};
    if (!alpha.empty()) {
        g->m_lidMap = std::move(alpha);
        g->BuildShadows();
    }
    return g;
}

// Turns the alpha map into the lid map: 0 where the document is, else 1 + the strength
// of the shadow the nearest document edge casts there. The distance to the document is
// a two-pass chamfer transform (3 for a step across, 4 for a diagonal one).
void Glass::BuildShadows() {
    const int w = m_bmpWidth, h = m_bmpHeight;
    const double toOptical = kPx / m_bmpDpi;
    const int far = 30000;
    std::vector<int> d(size_t(w) * h);
    for (size_t i = 0; i < d.size(); ++i) d[i] = m_lidMap[i] != 0 ? 0 : far;  // opaque: the document
    auto relax = [&](int x, int y, int dx, int dy, int cost) {
        const int nx = x + dx, ny = y + dy;
        if (nx < 0 || ny < 0 || nx >= w || ny >= h) return;
        int& here = d[size_t(y) * w + x];
        here = std::min(here, d[size_t(ny) * w + nx] + cost);
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            relax(x, y, -1, 0, 3), relax(x, y, 0, -1, 3), relax(x, y, -1, -1, 4), relax(x, y, 1, -1, 4);
        }
    for (int y = h - 1; y >= 0; --y)
        for (int x = w - 1; x >= 0; --x) {
            relax(x, y, 1, 0, 3), relax(x, y, 0, 1, 3), relax(x, y, 1, 1, 4), relax(x, y, -1, 1, 4);
        }
    for (size_t i = 0; i < d.size(); ++i) {
        if (m_lidMap[i] != 0) {
            m_lidMap[i] = 0;
            continue;
        }
        // A lid pixel's centre lies half a pixel beyond the distance of its edge.
        const double px = (d[i] / 3.0 - 0.5) * toOptical;
        const double strength = px < kShadowReachPx ? std::exp(-std::max(px, 0.0) / kShadowFallPx) : 0;
        m_lidMap[i] = uint8_t(1 + std::lround(strength * 254));
    }
}

double Glass::LidSwell(long row) {
    return 1.0 + 0.6 * kLidSwell * std::sin(2 * M_PI * double(row) / 2300 + 0.4);
}

float Glass::LidAt(int u, long row, int channel, int shade, double swell) const {
    const size_t col = size_t(std::clamp(u, 0, int(m_lidColumn.size()) - 1));
    const double v = m_lid[channel] * m_lidColumn[col] * swell * (1.0 + kLidGrain * Grain(u, row));
    return float(v * (1.0 - kShadowDepth * shade / 254.0));
}

void Glass::LidSpan(double yPx, int channel, int u0, int n, int left, int right, float* out) const {
    const int a = std::max(left, u0), b = std::min(right, u0 + n);
    const long row = long(std::floor(yPx));
    const double swell = LidSwell(row);
    for (int u = a; u < b; ++u) out[u - u0] = LidAt(u, row, channel, 0, swell);
}

// The chart is a letter page: everything is placed on whole optical pixels, so its
// edges have exact positions a scan can be checked against.
void Glass::BuildChart(bool frame) {
    m_isChart = true;
    m_docWidthPx = 5100;
    m_docHeightPx = 6600;
    ChartGeometry& c = m_chart;
    c.pageWidth = 8.5;
    c.pageHeight = 11.0;
    c.paperWhite = m_paper[0];
    auto rect = [](int l, int t, int r, int b) { return RectIn{l / kPx, t / kPx, r / kPx, b / kPx}; };
    auto add = [this](int l, int t, int r, int b, float rr, float gg, float bb) {
        m_spans.push_back({double(t), double(b), l, r, {rr, gg, bb}});
    };
    // Grey ramp: 16 steps of 0.4 inch from paper white to nearly black.
    for (int k = 0; k < 16; ++k) {
        const int l = 600 + k * 240;
        const float v = float(0.88 - k * (0.85 / 15.0));
        add(l, 600, l + 240, 900, v, v, v);
        c.greySteps.push_back(rect(l, 600, l + 240, 900));
        c.greyReflectance.push_back(v);
    }
    // Colour patches.
    const std::array<double, 3> colours[6] = {{0.75, 0.08, 0.07}, {0.10, 0.55, 0.12}, {0.08, 0.12, 0.60},
                                              {0.10, 0.55, 0.70}, {0.70, 0.10, 0.55}, {0.80, 0.75, 0.10}};
    for (int k = 0; k < 6; ++k) {
        const int l = 600 + k * 600;
        add(l, 1200, l + 540, 1800, float(colours[k][0]), float(colours[k][1]), float(colours[k][2]));
        c.colourPatches.push_back(rect(l, 1200, l + 540, 1800));
        c.colourReflectance.push_back(colours[k]);
    }
    // Axis-aligned black box: 4.0-6.0 inch across, 4.0-5.0 inch down.
    add(2400, 2400, 3600, 3000, 0.03f, 0.03f, 0.03f);
    c.blackBox = rect(2400, 2400, 3600, 3000);
    // Fine vertical line pairs: groups of 8 bars, bar width = gap = 1, 2, 3, 4, 6 pixels.
    const int widths[5] = {1, 2, 3, 4, 6};
    for (int g = 0; g < 5; ++g) {
        const int x0 = 600 + g * 400;
        for (int b = 0; b < 8; ++b)
            add(x0 + 2 * b * widths[g], 4200, x0 + (2 * b + 1) * widths[g], 4800, 0.04f, 0.04f, 0.04f);
    }
    c.verticalLinePairs = rect(600, 4200, 600 + 4 * 400 + 16 * 6, 4800);
    // Horizontal line pairs: the same groups turned across the scan direction.
    for (int g = 0; g < 5; ++g) {
        const int x0 = 600 + g * 400;
        for (int b = 0; b < 8; ++b)
            add(x0, 5100 + 2 * b * widths[g], x0 + 300, 5100 + (2 * b + 1) * widths[g], 0.04f, 0.04f, 0.04f);
    }
    c.horizontalLinePairs = rect(600, 5100, 600 + 4 * 400 + 300, 5100 + 16 * 6);
    // Frame: a 0.05 inch black border 0.25 inch inside the page edges.
    c.frame = frame;
    c.frameOuter = rect(150, 150, 4950, 6450);
    c.frameInner = rect(180, 180, 4920, 6420);
    if (frame) {
        add(150, 150, 4950, 180, 0.03f, 0.03f, 0.03f);
        add(150, 6420, 4950, 6450, 0.03f, 0.03f, 0.03f);
        add(150, 180, 180, 6420, 0.03f, 0.03f, 0.03f);
        add(4920, 180, 4950, 6420, 0.03f, 0.03f, 0.03f);
    }
    // Slanted dark square for edge-response measurements, turned 5 degrees clockwise.
    const double cx = 1080, cy = 3000, half = 360, a = 5.0 * M_PI / 180.0;
    const double corners[4][2] = {{-half, -half}, {half, -half}, {half, half}, {-half, half}};
    for (int k = 0; k < 4; ++k) {
        m_square[k][0] = cx + corners[k][0] * std::cos(a) - corners[k][1] * std::sin(a);
        m_square[k][1] = cy + corners[k][0] * std::sin(a) + corners[k][1] * std::cos(a);
        c.slantedSquare[k] = {m_square[k][0] / kPx, m_square[k][1] / kPx};
    }
    c.slantDegrees = 5.0;
    c.calibrationStrip = {0, MachineFacts::kStripTopIn, MachineFacts::kBedWidthIn,
                          MachineFacts::kStripBottomIn};
}

void Glass::DocumentRow(double yPx, int channel, int u0, int n, float* out) const {
    // Columns of the document inside [u0, u0 + n).
    const int docRight = int(std::floor(m_docWidthPx));
    const int a = std::max(u0, 0), b = std::min(u0 + n, docRight);
    if (a >= b) return;
    if (!m_isChart) {
        const int row = std::min(int(yPx * m_bmpDpi / kPx), m_bmpHeight - 1);
        const uint8_t* src = &m_bmp[size_t(row) * m_bmpWidth * 3];
        const uint8_t* lid = m_lidMap.empty() ? nullptr : &m_lidMap[size_t(row) * m_bmpWidth];
        const double scale = m_bmpDpi / kPx;
        const double swell = lid != nullptr ? LidSwell(long(yPx)) : 1.0;
        for (int u = a; u < b; ++u) {
            const int col = std::min(int((u + 0.5) * scale), m_bmpWidth - 1);
            if (lid != nullptr && lid[col] != 0)
                out[u - u0] = LidAt(u, long(yPx), channel, lid[col] - 1, swell);
            else  // a print's white is not a perfect reflector
                out[u - u0] = src[col * 3 + channel] * (0.9f / 255.0f);
        }
        return;
    }
    FillSpan(out, u0, n, a, b, m_paper[channel]);
    for (const Span& s : m_spans)
        if (yPx >= s.top && yPx < s.bottom) FillSpan(out, u0, n, s.left, s.right, s.value[channel]);
    // The slanted square: the row crosses the convex outline between xl and xr; the
    // columns at its edges are partly covered.
    double xl = 1e9, xr = -1e9;
    for (int k = 0; k < 4; ++k) {
        const double* p = m_square[k];
        const double* q = m_square[(k + 1) % 4];
        if ((yPx < p[1]) == (yPx < q[1])) continue;
        const double x = p[0] + (yPx - p[1]) * (q[0] - p[0]) / (q[1] - p[1]);
        xl = std::min(xl, x);
        xr = std::max(xr, x);
    }
    if (xl < xr) {
        const int first = std::max(int(std::floor(xl)), a), last = std::min(int(std::ceil(xr)), b);
        for (int u = first; u < last; ++u) {
            const double cover = std::min(double(u + 1), xr) - std::max(double(u), xl);
            float& v = out[u - u0];
            v = float(cover * m_squareValue + (1.0 - cover) * v);
        }
    }
}

void Glass::Row(double yIn, int channel, int u0, int n, float* out) const {
    if (n <= 0) return;
    const int bedRight = int(MachineFacts::kBedWidthIn * kPx);
    if (yIn < MachineFacts::kStripTopIn || yIn >= MachineFacts::kBedLengthIn) {
        Fill(out, n, kHousing[channel]);
        return;
    }
    if (yIn < MachineFacts::kStripBottomIn) {
        Fill(out, n, kStrip[channel]);
        for (const Speck& s : kSpecks)
            if (yIn >= s.y && yIn < s.y + kSpeckSize / kPx)
                FillSpan(out, u0, n, s.u, s.u + kSpeckSize, kDust * kStrip[channel]);
        if (m_speck == VirtualScannerConfig::Speck::Strip)
            FillSpan(out, u0, n, m_speckColumn, m_speckColumn + m_speckWidth, m_speckDepth * kStrip[channel]);
        return;
    }
    if (yIn < 0) {
        Fill(out, n, kGlassEdge[channel]);
        return;
    }
    // Each column is drawn once: the bed's frame beside the glass, the lid beyond the
    // document, the document itself.
    const double yPx = yIn * kPx;
    const int lidFrom = yPx < m_docHeightPx ? std::clamp(int(std::floor(m_docWidthPx)), 0, bedRight) : 0;
    FillSpan(out, u0, n, u0, 0, kFrame[channel]);
    FillSpan(out, u0, n, bedRight, u0 + n, kFrame[channel]);
    LidSpan(yPx, channel, u0, n, lidFrom, bedRight, out);
    if (yPx < m_docHeightPx) DocumentRow(yPx, channel, u0, n, out);
    if (m_speck == VirtualScannerConfig::Speck::Glass) {
        const int a = std::max(m_speckColumn, u0), b = std::min(m_speckColumn + m_speckWidth, u0 + n);
        for (int u = a; u < b; ++u) out[u - u0] *= m_speckDepth;
    }
}

double Glass::At(double xIn, double yIn, int channel) const {
    float v = 0;
    Row(yIn, channel, int(std::floor(xIn * kPx)), 1, &v);
    return v;
}

}  // namespace lumikit::virt
