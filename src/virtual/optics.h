// What one CCD row sees of the glass during one line: the lens blurs the glass a
// little, each pixel collects the light over its own square aperture, the carriage
// moves while the row integrates, and each row's colour filter passes some of its
// neighbours' colours too. The glass is drawn once per optical row (1/600 inch) and
// kept while lines still need it, so a line costs a few weighted sums of rows.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace lumikit::virt {

class Glass;

class Optics {
public:
    // `curved`: the rows answer their filtered light with the sensor's curved response
    // (see Response()); else in proportion.
    Optics(const Glass& glass, bool curved);

    // Columns [u0, u0 + n) (optical pixels from the document's left edge) that later
    // calls will ask for; changing them empties the kept rows.
    void SetWindow(int u0, int n);
    // Light reaching colour row `channel` for each column of the window during an
    // exposure whose row swept glass y from `y0` to `y1` inches (equal: standing still).
    void Line(double y0, double y1, int channel, float* out);

    // Sensitivity of the sensor's red, green and blue rows to the red, green and blue
    // of the glass; each row sums to one, so greys stay grey.
    static const std::array<std::array<double, 3>, 3>& Filters();
    // The curved response of colour row `channel` to the light `v` its filter passes
    // (1: a perfect white under the full lamp): v^exponent, with the exponent of the row.
    static double Response(int channel, double v);

private:
    struct Row {
        long index = 0;
        bool valid = false;
        std::vector<float> v[3];
    };
    const float* CachedRow(long index, int channel);
    void Weights(double y0, double y1);

    const Glass& m_glass;
    bool m_curved;
    int m_u0 = 0, m_n = 0;
    std::vector<Row> m_rows;  // kept rows, by index modulo their number
    std::vector<float> m_scratch[3];
    std::vector<float> m_sum;
    long m_first = 0;  // weights of rows m_first ... m_first + size - 1
    std::vector<double> m_weights;
    std::vector<double> m_fine;
};

}  // namespace lumikit::virt
