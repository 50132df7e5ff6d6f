// What lies under the scanner's glass, as reflectance per colour channel: the
// document (the built-in test chart or a BMP), and around it the parts of the machine
// the sensor can see - the white calibration strip near home, the housing, the lid.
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
};

// Reads a 24-, 32- or 8-bit (palette) uncompressed BMP into top-down RGB bytes.
bool ReadBmpRgb(const std::string& path, int& width, int& height, double& dpi, std::vector<uint8_t>& rgb,
                std::string& error);
// The same from a file image in memory.
bool ParseBmpRgb(const uint8_t* data, size_t size, int& width, int& height, double& dpi,
                 std::vector<uint8_t>& rgb, std::string& error);

}  // namespace lumikit::virt
