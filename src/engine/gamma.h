// Gamma tables of the scanner: the 12-bit to 8-bit curves, the editable gamma file and
// the process-wide record of what the chip's gamma memory last received.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace lumikit::engine {

// Entries of one gamma table: one per 12-bit sample.
constexpr int kGammaEntries = 4096;

// Fills `table` with the identity from 12-bit samples to 8-bit levels (entry i = i / 16).
void IdentityGamma(uint8_t* table);

// Fills 2^bits entries of `table` with a gamma curve. `gamma` is in tenths (0 gives the
// plain linear scale), `linearToe` is the 8-bit level up to which the curve is a straight
// line from black. `bits` outside 8..12 is clamped so a bad argument cannot run past a
// 4,096-entry table.
void CalcGammaCurve(uint8_t* table, int16_t bits, int16_t gamma, int16_t linearToe);

// The gamma file: a header line and one "idx\tred\tgreen\tblue" line per entry.
// Writing returns false when the file cannot be created or written.
bool WriteGammaFileTables(const char* path, const uint8_t* red, const uint8_t* green, const uint8_t* blue);
// Reading clears the three tables first and then takes every usable line; it returns
// false only when the file cannot be opened. Lines are read in pieces of at most 79
// characters, so an over-long line counts as several lines.
bool ReadGammaFileTables(const char* path, uint8_t* red, uint8_t* green, uint8_t* blue);
// The same reader over an open stream (the tables are cleared first).
void ReadGammaStream(std::FILE* in, uint8_t* red, uint8_t* green, uint8_t* blue);
// One piece of the gamma file: stores its entry when it is a usable data line.
// Returns true when the piece was the line of the last index (reading stops there).
bool ParseGammaLine(const char* piece, uint8_t* red, uint8_t* green, uint8_t* blue);

// The gamma file of a model: "<model key>.gam" in the directory of the INI file (all of
// the path up to and including its last '/'; the first two characters when it has none).
std::string GammaFilePath(const char* iniPath, const char* modelKey);

// What the chip's gamma memory holds, as far as this process knows. Shared by every
// device object of the scanner instance (platform/instance.h).
struct GammaDownloadCache {
    enum Kind : int16_t { kNone = 0, kLinear = 1, kThreshold = 2, kStored = 3 };
    int16_t kind = kNone;
    double offset[3] = {255.0, 255.0, 255.0};
    double gain = 0.0;
};
GammaDownloadCache& GammaCache();
// The chip's gamma memory can no longer be assumed to hold what was sent.
inline void ForgetGammaDownloads() { GammaCache() = GammaDownloadCache{}; }

// Table builders of the downloads.
// Linear: entry i = (i / 16 - offset) * gain, limited to 0..255.
void LinearGamma(uint8_t* table, double offset, double gain);
// Threshold for line art: 0xFF where the stored table reaches the threshold, else 0.
void ThresholdGamma(uint8_t* table, const uint8_t* stored, uint8_t threshold);

}  // namespace lumikit::engine
