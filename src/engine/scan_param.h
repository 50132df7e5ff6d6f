// The engine's own record of one scan: what CalcScanInfo makes of the caller's
// SHScanParam once the hardware resolutions are chosen. SetScanParam turns it into
// register values and keeps it as the previous parameters, so that the transfer rate
// is only measured again when the scan really changed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumikit::engine {

#pragma pack(push, 1)
struct ScanParam {
    int32_t bFilm = 0;         // 1 for a transparency or slide attachment (2, 3 or 4)
    int32_t nColorMode = 0;    // 0 colour, 1 grey, 2 line art
    int16_t nXRes = 0;         // hardware horizontal resolution, dpi
    int16_t nYRes = 0;         // vertical resolution, dpi
    double dLeft = 0;          // inches
    double dTop = 0;           // inches; 0 when the requested top was negative
    int32_t bTopValid = 0;     // 1 when the requested top was 0 or more
    int32_t nPixels = 0;       // requested pixels per line
    int32_t nLines = 0;        // requested lines
    uint8_t nBits = 8;         // bits per sample: 8, or 1 for line art
    int32_t nGrayChannel = 1;  // colour used for grey and line art: 0 red, 1 green, 2 blue
    uint8_t nThreshold = 128;  // line-art threshold
    int32_t bLampOn = 1;       // 0 switches both lamps off
    int32_t bMotorOn = 1;      // 0 keeps the carriage still during the scan
};
#pragma pack(pop)

static_assert(sizeof(ScanParam) == 54, "ScanParam is 54 bytes");
static_assert(offsetof(ScanParam, nXRes) == 8);
static_assert(offsetof(ScanParam, dLeft) == 12);
static_assert(offsetof(ScanParam, nBits) == 40);
static_assert(offsetof(ScanParam, nGrayChannel) == 41);
static_assert(offsetof(ScanParam, nThreshold) == 45);
static_assert(offsetof(ScanParam, bMotorOn) == 50);

// Colour modes of ScanParam::nColorMode.
enum ScanColorMode : int32_t { kScanColor = 0, kScanGray = 1, kScanLineArt = 2 };

// Scan state value of a scan set up by ScanInit (the line-separation and grey start
// corrections apply only then).
constexpr int32_t kScanStateScanning = 3;

// Widest line the engine sets up: the per-pixel correction tables hold one entry
// more than this.
constexpr int32_t kMaxScanPixels = 16399;

// Hardware horizontal resolution for a requested one (the CanH flags say which of
// the optional dividers the model offers).
int16_t ChooseXResolution(int r, bool can50, bool can100, bool can200, bool can400);
// Vertical resolution for a requested one; `yOverride` of 1 or more wins.
int16_t ChooseYResolution(int r, int yOverride);

// Unpadded bytes of a line of w pixels at the given depth (0 for unknown depths).
uint32_t UnpaddedLineBytes(int depth, uint32_t w);
inline uint32_t AlignedLineBytes(uint32_t bytes) { return (bytes + 3) / 4 * 4; }

}  // namespace lumikit::engine
