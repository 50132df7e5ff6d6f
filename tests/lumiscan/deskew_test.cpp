// The streaming rotation on its own: a turned rectangle comes out straight, and how the
// lines are handed in never changes a byte.
#include "deskew.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "../service/skewed_page.h"

namespace lumiscan {
namespace {

constexpr long W = 301, H = 220;
constexpr long kLineBytes = (W * 3 + 3) / 4 * 4;  // padded as the scanner pads
constexpr double kDegrees = 3.0;

// A dark rectangle turned by kDegrees on white, as colour or (its first byte) grey.
std::vector<unsigned char> Source(int channels) {
    std::vector<unsigned char> colour(static_cast<size_t>(kLineBytes * H), 0);
    lumikit::testing::SkewedPage{150, 110, 160, 120, kDegrees}.Paint(colour.data(), W, H, kLineBytes, false,
                                                                     20, 240);
    if (channels == 3) return colour;
    std::vector<unsigned char> grey(static_cast<size_t>(kLineBytes * H), 0);
    for (long y = 0; y < H; ++y)
        for (long x = 0; x < W; ++x) grey[y * kLineBytes + x] = colour[y * kLineBytes + 3 * x];
    return grey;
}

std::vector<unsigned char> Rotate(const std::vector<unsigned char>& src, int channels, double degrees,
                                  long block) {
    std::vector<unsigned char> out;
    Deskew d(W, H, channels, kLineBytes, degrees, [&](const unsigned char* lines, int count, long bytes) {
        out.insert(out.end(), lines, lines + count * bytes);
        return true;
    });
    for (long y = 0; y < H; y += block)
        EXPECT_TRUE(d.Push(src.data() + y * kLineBytes, std::min(block, H - y)));
    return out;
}

// Per line of the rectangle's middle, the first dark column from the left and the right.
struct Edges {
    long leftMin = W, leftMax = -1, rightMin = W, rightMax = -1;
};
Edges EdgesOf(const std::vector<unsigned char>& img, int channels) {
    Edges e;
    for (long y = 110 - 50; y <= 110 + 50; ++y) {
        const unsigned char* line = img.data() + y * kLineBytes;
        long l = 0, r = W - 1;
        while (l < W && line[l * channels] > 128) ++l;
        while (r >= 0 && line[r * channels] > 128) --r;
        e.leftMin = std::min(e.leftMin, l), e.leftMax = std::max(e.leftMax, l);
        e.rightMin = std::min(e.rightMin, r), e.rightMax = std::max(e.rightMax, r);
    }
    return e;
}

TEST(Deskew, TurnedRectangleComesOutStraightWhateverTheBlocks) {
    for (int channels : {3, 1}) {
        SCOPED_TRACE(channels);
        const std::vector<unsigned char> src = Source(channels);
        // The source really is turned: its edges wander by height * sin.
        const Edges before = EdgesOf(src, channels);
        EXPECT_GE(before.leftMax - before.leftMin, 4);

        const std::vector<unsigned char> out = Rotate(src, channels, kDegrees, 1);
        ASSERT_EQ(out.size(), src.size());
        const Edges after = EdgesOf(out, channels);
        EXPECT_LE(after.leftMax - after.leftMin, 1);
        EXPECT_LE(after.rightMax - after.rightMin, 1);
        // Turned about the centre: the rectangle stays where it was, 160 wide.
        EXPECT_NEAR(after.leftMin, 150 - 80, 1.5);
        EXPECT_NEAR(after.rightMax, 150 + 80 - 1, 1.5);
        // Outside the source is white; the far corners reach outside it.
        EXPECT_EQ(out[0], 255);
        EXPECT_EQ(out[(H - 1) * kLineBytes + (W - 1) * channels], 255);
        // Turning the wrong way doubles the skew instead.
        const Edges wrong = EdgesOf(Rotate(src, channels, -kDegrees, 1), channels);
        EXPECT_GE(wrong.leftMax - wrong.leftMin, 8);

        for (long block : {7L, 64L, 100L, H})
            EXPECT_EQ(Rotate(src, channels, kDegrees, block), out) << "blocks of " << block;
    }
}

TEST(Deskew, RefusedLineStopsThePage) {
    const std::vector<unsigned char> src = Source(1);
    int calls = 0;
    Deskew d(W, H, 1, kLineBytes, kDegrees, [&](const unsigned char*, int, long) { return ++calls < 3; });
    EXPECT_FALSE(d.Push(src.data(), H));
    EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace lumiscan
