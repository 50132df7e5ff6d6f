// Every operation with a vector path gives the bytes of its scalar path, on every
// processor level this machine has: each operation runs a few random images (odd widths,
// sizes that leave tails after the vector groups) at the scalar level and at the level
// under test, and the results are compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "lumikit/histogram.h"
#include "lumikit/scaling.h"
#include "lumikit/spatial.h"
#include "lumikit/tone.h"
#include "platform/cpu_features.h"

namespace lumikit::platform {
// Levels by name in the test's messages.
void PrintTo(SimdLevel level, std::ostream* os) { *os << SimdLevelName(level); }
}  // namespace lumikit::platform

namespace {

using lumikit::platform::SimdLevel;
using Bytes = std::vector<unsigned char>;

// Random levels at 100 dpi; every fifth pixel of a colour image is grey, since greys take
// their own way through the vector luminance count.
void MakeImage(CDib& dib, unsigned short bits, long w, long h, unsigned seed) {
    ASSERT_EQ(dib.NewPixelBmp(bits, h, w, 100, 100), 1);
    ASSERT_EQ(dib.AllocBuffer(h), 1);
    std::mt19937 rng(seed);
    unsigned char* p = dib.GetImgBuf();
    for (long i = 0; i < dib.GetBufSize(); ++i) p[i] = static_cast<unsigned char>(rng());
    const long bpp = bits / 8;
    if (bpp < 3) return;
    for (long y = 0; y < h; ++y)
        for (long x = 0; x < w; x += 5)
            std::memset(p + y * dib.GetLineByte() + x * bpp, p[y * dib.GetLineByte() + x * bpp], 3);
}

Bytes Pixels(const CDib& dib) {
    return Bytes(dib.GetImgBuf(), dib.GetImgBuf() + dib.GetHeight() * dib.GetLineByte());
}

// The image scaled to x/y dpi in blocks of five lines, in place or into a destination
// block; the pixel bytes of every line produced.
Bytes Scale(CDib& src, short x, short y, bool inPlace) {
    CDib des;
    CScaling s;
    EXPECT_EQ(s.Reset(&src, &des, x, y), 1);
    const long sl = src.GetLineByte(), dl = des.GetLineByte();
    constexpr long kBlock = 5;
    const size_t room =
        static_cast<size_t>((std::max(kBlock, s.CalcMaxDesBNLine(kBlock)) + 8) * std::max(sl, dl));
    Bytes work(room), dest(room), out;
    for (long line = 0; line < src.GetHeight(); line += kBlock) {
        const long n = std::min(kBlock, src.GetHeight() - line);
        std::memcpy(work.data(), src.GetImgBuf() + line * sl, static_cast<size_t>(n * sl));
        const long m = s.Convert(inPlace ? nullptr : dest.data(), work.data(), n, 1);
        const unsigned char* result = inPlace ? work.data() : dest.data();
        for (long i = 0; i < m; ++i) out.insert(out.end(), result + i * dl, result + i * dl + des.GetWByte());
    }
    return out;
}

Bytes Spatial(CDib& src, const char* mask) {
    Bytes lines = Pixels(src);
    CSpatialFilter f;
    EXPECT_EQ(f.SetMask(mask), 1);
    EXPECT_EQ(f.Reset(&src), 1);
    // Two blocks, so that a block's first and last lines are filtered as ends.
    const long half = src.GetHeight() / 2;
    f.Convert(lines.data(), half);
    f.Convert(lines.data() + half * src.GetLineByte(), src.GetHeight() - half);
    return lines;
}

Bytes Luminance(CDib& src) {
    CHistogram histo;
    EXPECT_EQ(histo.Reset(&src), 1);
    Bytes lines = Pixels(src);
    EXPECT_EQ(histo.Count(lines.data(), src.GetHeight()), 1);
    const auto* bins = reinterpret_cast<const unsigned char*>(histo.GetTable());
    return Bytes(bins, bins + 256 * sizeof(double));
}

Bytes Tone(CDib& src) {
    CGammaFilter tone(10, 20, 0, 3, 0);
    EXPECT_EQ(tone.Reset(&src), 1);
    Bytes lines = Pixels(src);
    EXPECT_EQ(tone.Convert(lines.data(), src.GetHeight()), 1);
    return lines;
}

struct Operation {
    const char* name;
    unsigned short bits;
    std::function<Bytes(CDib&)> run;
};

// Source at 100 dpi: 200 opens gaps of 2 (half-way points), 250 gaps of 2 and 3
// (integer weights), 650 gaps of 6 and 7, 7000 gaps of 70, wider than any table.
const Operation kOperations[] = {
    {"EnlargeAcross8", 8, [](CDib& d) { return Scale(d, 200, 100, true); }},
    {"EnlargeAcross24", 24, [](CDib& d) { return Scale(d, 250, 100, false); }},
    {"EnlargeAcrossWideGaps8", 8, [](CDib& d) { return Scale(d, 7000, 100, false); }},
    {"EnlargeAcrossWideGaps24", 24, [](CDib& d) { return Scale(d, 7000, 100, true); }},
    {"EnlargeDown8", 8, [](CDib& d) { return Scale(d, 100, 650, true); }},
    {"EnlargeDown24", 24, [](CDib& d) { return Scale(d, 100, 200, false); }},
    {"EnlargeBoth8", 8, [](CDib& d) { return Scale(d, 200, 650, false); }},
    {"EnlargeBoth24", 24, [](CDib& d) { return Scale(d, 650, 200, false); }},
    {"EnlargeBothInPlace24", 24, [](CDib& d) { return Scale(d, 250, 250, true); }},
    {"SpatialSharp8", 8, [](CDib& d) { return Spatial(d, "Sharp"); }},
    {"SpatialBlur8", 8, [](CDib& d) { return Spatial(d, "Blur"); }},
    {"SpatialDeScreen24", 24, [](CDib& d) { return Spatial(d, "DeScreen"); }},
    {"SpatialEdge24", 24, [](CDib& d) { return Spatial(d, "Edge Enhance"); }},
    {"HistogramLuminance24", 24, Luminance},
    {"Tone8", 8, Tone},
    {"Tone24", 24, Tone},
    {"Tone32", 32, Tone},
};

// Widths that end inside and after every group size (8, 16, 64 bytes, 16 pixels), and
// heights from one line up.
struct Size {
    long w, h;
};
const Size kSizes[] = {{1, 1}, {3, 2}, {37, 7}, {301, 13}};

class SimdPaths : public testing::TestWithParam<std::tuple<size_t, SimdLevel>> {};

TEST_P(SimdPaths, SameBytesAsScalar) {
    const Operation& op = kOperations[std::get<0>(GetParam())];
    const SimdLevel level = std::get<1>(GetParam());
    if (level > lumikit::platform::DetectedSimdLevel())
        GTEST_SKIP() << "this processor has no " << lumikit::platform::SimdLevelName(level)
                     << " path (it has up to "
                     << lumikit::platform::SimdLevelName(lumikit::platform::DetectedSimdLevel()) << ")";
    for (const Size& size : kSizes) {
        for (unsigned seed : {1u, 2u}) {
            CDib image;
            MakeImage(image, op.bits, size.w, size.h, seed * 1000 + static_cast<unsigned>(size.w));
            Bytes want, got;
            {
                lumikit::platform::ScopedSimdLevel scalar(SimdLevel::kScalar);
                want = op.run(image);
            }
            {
                lumikit::platform::ScopedSimdLevel path(level);
                ASSERT_EQ(path.Level(), level);
                got = op.run(image);
            }
            ASSERT_FALSE(want.empty());
            EXPECT_EQ(got, want) << op.name << " on " << size.w << " x " << size.h << ", seed " << seed;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Imaging, SimdPaths,
                         testing::Combine(testing::Range<size_t>(0, std::size(kOperations)),
                                          testing::Values(SimdLevel::kSse2, SimdLevel::kSsse3,
                                                          SimdLevel::kAvx2, SimdLevel::kAvx512)),
                         [](const testing::TestParamInfo<SimdPaths::ParamType>& info) {
                             return std::string(kOperations[std::get<0>(info.param)].name) + "_" +
                                    lumikit::platform::SimdLevelName(std::get<1>(info.param));
                         });

}  // namespace
