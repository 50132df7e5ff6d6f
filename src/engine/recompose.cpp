#include "engine/recompose.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lumikit::engine {

namespace {

// Where a position falls in the window: the raw line at it (index a, relative to the
// window), the one after it (b) and the weight f of the latter. Past the end of the
// window (only asked for at the end of the data) the last raw line stands in.
struct Pick {
    uint32_t a = 0;
    uint32_t b = 0;
    double f = 0;
};

Pick PickAt(double position, uint32_t first, uint32_t rawLines) {
    Pick pick;
    const double whole = std::trunc(position);
    pick.f = position - whole;
    const double rel = whole - first;
    if (rel <= 0) {
        // Never happens while the caller keeps what Consumable() asks for; a line that
        // would lie before the window takes its first line rather than reading outside.
        pick.f = rel < 0 ? 0 : pick.f;
        pick.a = 0;
    } else if (rel >= rawLines - 1) {
        if (rel > rawLines - 1) pick.f = 0;
        pick.a = rawLines - 1;
    } else {
        pick.a = static_cast<uint32_t>(rel);
    }
    pick.b = pick.a + 1 < rawLines ? pick.a + 1 : pick.a;
    if (pick.b == pick.a) pick.f = 0;
    return pick;
}

}  // namespace

void Recomposer::Start(const RecomposeSetup& setup) {
    m_setup = setup;
    m_first = 1;
    if (setup.colorMode == 0) {
        const double lowest = std::min({setup.offsets[0], setup.offsets[1], setup.offsets[2]});
        for (int c = 0; c < 3; ++c) m_pos[c] = setup.offsets[c] - lowest + 1.0;
    } else {
        m_pos[0] = m_pos[1] = m_pos[2] = 1.0;
    }
}

uint32_t Recomposer::Run(const uint8_t* raw, uint32_t rawLines, uint8_t* dest, uint32_t maxLines,
                         bool final) {
    if (rawLines == 0 || raw == nullptr || dest == nullptr) return 0;
    const bool colour = m_setup.colorMode == 0;
    const int channels = colour ? 3 : 1;
    const double last = static_cast<double>(m_first) + rawLines - 1;
    uint32_t produced = 0;
    while (produced < maxLines) {
        if (!final) {
            bool inside = true;
            for (int c = 0; c < channels; ++c) inside = inside && m_pos[c] <= last;
            if (!inside) break;
        }
        uint8_t* out = dest + static_cast<size_t>(produced) * m_setup.desiredBPL;
        if (colour)
            ColorLine(raw, rawLines, out);
        else
            GrayLine(raw, rawLines, out);
        for (int c = 0; c < channels; ++c) m_pos[c] += m_setup.step;
        ++produced;
    }
    return produced;
}

uint32_t Recomposer::Consumable(uint32_t rawLines) const {
    const int channels = m_setup.colorMode == 0 ? 3 : 1;
    double lowest = m_pos[0];
    for (int c = 1; c < channels; ++c) lowest = std::min(lowest, m_pos[c]);
    const double rel = std::trunc(lowest) - m_first;
    if (rel <= 0) return 0;
    if (rel >= rawLines) return rawLines;
    return static_cast<uint32_t>(rel);
}

void Recomposer::ColorLine(const uint8_t* raw, uint32_t rawLines, uint8_t* out) const {
    const uint32_t ppl = m_setup.desiredPPL;
    for (int j = 0; j < 3; ++j) {
        const Pick pick = PickAt(m_pos[j], m_first, rawLines);
        const uint8_t* ra = raw + static_cast<size_t>(pick.a) * m_setup.scannedBPL + j;
        uint8_t* o = out + (m_setup.bgr ? 2 - j : j);
        if (pick.f == 0) {
            for (uint32_t i = 0; i < ppl; ++i) o[3 * i] = ra[3 * i];
        } else {
            const uint8_t* rb = raw + static_cast<size_t>(pick.b) * m_setup.scannedBPL + j;
            const double g = 1.0 - pick.f;
            const double f = pick.f;
            for (uint32_t i = 0; i < ppl; ++i) o[3 * i] = static_cast<uint8_t>(ra[3 * i] * g + rb[3 * i] * f);
        }
    }
}

void Recomposer::GrayLine(const uint8_t* raw, uint32_t rawLines, uint8_t* out) const {
    const Pick pick = PickAt(m_pos[0], m_first, rawLines);
    const uint8_t* ra = raw + static_cast<size_t>(pick.a) * m_setup.scannedBPL;
    const uint8_t* rb = raw + static_cast<size_t>(pick.b) * m_setup.scannedBPL;
    if (pick.f == 0) {
        std::memcpy(out, ra, m_setup.desiredBPL);
    } else if (m_setup.colorMode == 2) {
        // Line art cannot be blended: the nearer raw line wins, the earlier on a tie.
        std::memcpy(out, pick.f <= 1.0 - pick.f ? ra : rb, m_setup.desiredBPL);
    } else {
        const double g = 1.0 - pick.f;
        const double f = pick.f;
        for (uint32_t i = 0; i < m_setup.desiredPPL; ++i)
            out[i] = static_cast<uint8_t>(ra[i] * g + rb[i] * f);
    }
}

}  // namespace lumikit::engine
