// Edge tracking for the start-stop measurement: follows a slanted bright-to-dark edge
// from line to line through one channel of a band of 24-bit lines and reports how
// regularly it moves.
#pragma once

#include <vector>

class CDib;

namespace lumikit::diag {

struct EdgeStats {
    double minimum = 0;
    double maximum = 0;
    double deviation = 0;
};

// Byte columns of a band: one channel's bytes s, s + 3, ... while below e.
struct ByteBand {
    long s = 0;
    long e = 0;
};

// Tracks the edge through one channel of the lines buffer[0 .. height - 1] (lineBytes
// apart; the first two and last two lines are left out), marking the bright samples it
// walks over with 255. `samples` receives the edge's movement per line. False when it
// found 2 movements or fewer. The caller makes sure every byte up to e + 2 lies inside
// the line.
bool TrackEdge(unsigned char* buffer, long lineBytes, long height, ByteBand band,
               std::vector<double>& samples, EdgeStats& stats);

// The two measured bands of a scan at `resolution` dpi, by the blue byte's columns:
// band 0 from 2 inches, band 1 from 5.35 inches, both 1.35 inches wide.
ByteBand StartStopBand(int index, int resolution);

// True when every byte the three channels' tracking of `band` reads lies inside the
// pixels of the lines of `image`, a whole 24-bit image in its buffer.
bool BandInside(const CDib& image, ByteBand band);

// Measures red, green and blue of `band` in the whole image held by `image` (bottom line
// first) into results[0..8]: minimum, maximum, deviation per channel, three zeros for a
// channel whose edge was not found. False, with nothing measured, when the band's bytes
// do not all lie inside the image's lines.
bool MeasureStartStopBand(CDib& image, ByteBand band, double* results);

}  // namespace lumikit::diag
