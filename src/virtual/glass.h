// What lies under the scanner's glass, as reflectance per colour channel: the
// document (the built-in test chart or a BMP), and around it the parts of the machine
// the sensor can see - the white calibration strip near home, the housing, the lid.
// The lid is white foam (or a black backing), slightly uneven; where a 32-bit BMP is
// transparent (alpha 0) the lid shows through it, so several photos can lie on the
// glass, and the lid round a photo lies in the thin shadow of the photo's edge.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "virtual/virtual_scanner.h"

namespace lumikit::virt {

class Glass {
public:
    // Null with a message when the BMP cannot be used.
    static std::unique_ptr<Glass> Create(const VirtualScannerConfig& config, std::string& error);

    // Reflectance of channel c (0 red, 1 green, 2 blue) along the glass row at yIn
    // (inches from the scan origin) for the optical columns u0 ... u0 + n - 1; column u
    // covers x from u/600 to (u+1)/600 inch from the left edge of the document area.
    void Row(double yIn, int channel, int u0, int n, float* out) const;
    double At(double xIn, double yIn, int channel) const;
    ChartGeometry Chart() const { return m_chart; }

private:
    Glass() = default;
    void BuildChart(bool frame);
    void DocumentRow(double yPx, int channel, int u0, int n, float* out) const;
    // The lid at optical column u of optical row `row`, in shadow `shade` (0 none).
    // The lid's slow swell down the bed, a factor of one row (computed once per row).
    static double LidSwell(long row);
    float LidAt(int u, long row, int channel, int shade, double swell) const;
    void LidSpan(double yPx, int channel, int u0, int n, int left, int right, float* out) const;
    void BuildShadows();

    struct Span {
        double top, bottom;  // optical pixels (1/600 inch), document coordinates
        int left, right;     // columns [left, right)
        float value[3];
    };
    bool m_isChart = true;
    double m_docWidthPx = 0, m_docHeightPx = 0;
    float m_paper[3] = {0.88f, 0.88f, 0.88f};
    std::vector<Span> m_spans;   // drawn in order over the paper
    double m_square[4][2] = {};  // slanted square corners, optical pixels
    float m_squareValue = 0.03f;
    ChartGeometry m_chart;
    // A scratch along the glass or dust on the calibration strip (a diagnostic artefact).
    VirtualScannerConfig::Speck m_speck = VirtualScannerConfig::Speck::None;
    int m_speckColumn = 0, m_speckWidth = 2;
    float m_speckDepth = 1.0f;  // fraction of the light the marked columns keep
    // BMP document: top row first, RGB reflectance bytes.
    int m_bmpWidth = 0, m_bmpHeight = 0;
    double m_bmpDpi = 300;
    std::vector<uint8_t> m_bmp;
    // Per BMP pixel: 0 the document, else the lid, 1 + the shadow's strength (0 none).
    std::vector<uint8_t> m_lidMap;
    float m_lid[3] = {};
    std::vector<float> m_lidColumn;  // the lid's unevenness across, per optical column
};

// Reads a 24-, 32- or 8-bit (palette) uncompressed BMP into top-down RGB bytes. `alpha`,
// when given, receives a 32-bit file's fourth bytes (one per pixel), or stays empty when
// the file has none or they are all 0 (a 32-bit BMP that does not use them).
bool ReadBmpRgb(const std::string& path, int& width, int& height, double& dpi, std::vector<uint8_t>& rgb,
                std::string& error, std::vector<uint8_t>* alpha = nullptr);
// The same from a file image in memory.
bool ParseBmpRgb(const uint8_t* data, size_t size, int& width, int& height, double& dpi,
                 std::vector<uint8_t>& rgb, std::string& error, std::vector<uint8_t>* alpha = nullptr);

}  // namespace lumikit::virt
