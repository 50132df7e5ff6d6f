// The block-independent filter and fill: fed in blocks of any size, they give what one
// block of the whole image gives.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "service/block_seams.h"

namespace lumikit::service {
namespace {

// An image with dark margins of varying width on both sides and a noisy middle.
std::vector<unsigned char> Page(const CDib& dib) {
    // The fixed seed gives the same image on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    const long len = dib.GetLineByte(), w = dib.GetWidth(), bpp = dib.GetNBit() / 8;
    std::vector<unsigned char> img(static_cast<size_t>(len * dib.GetHeight()));
    for (long y = 0; y < dib.GetHeight(); ++y)
        for (long x = 0; x < w; ++x) {
            // Drawn anew for each pixel, so the edges are ragged: at most the first five and the
            // last four pixels of a line can be dark. Dark bytes are 0 to 29 and the others 60 to
            // 249, so the two ranges never meet.
            const bool margin = x < long(rng() % 6) || x >= w - long(rng() % 5);
            for (long b = 0; b < bpp; ++b)
                img[size_t(y * len + x * bpp + b)] =
                    static_cast<unsigned char>(margin ? rng() % 30 : 60 + rng() % 190);
        }
    return img;
}

// The seam stages are given the addresses of this object's own filter and fill, which Reset
// prepares first. Each run therefore uses a new Stages where it stands instead of a copy.
struct Stages {
    CSpatialFilter filter;
    CFillArea fill;
    SeamlessSpatial seamSpatial;
    SeamlessFill seamFill;
    void Reset(CDib& dib) {
        filter.SetMask(3);
        filter.Reset(&dib);
        fill.Reset(&dib, 3, 5, 40);
        seamSpatial.Reset(&filter, &dib, true);
        seamFill.Reset(&fill, &dib, true);
    }
};

TEST(BlockSeamsTest, BlocksOfAnySizeGiveTheWholeImage) {
    for (int bits : {8, 24}) {
        SCOPED_TRACE(bits);
        CDib dib;
        ASSERT_EQ(dib.NewPixelBmp(static_cast<unsigned short>(bits), 23, 37, 300, 300), 1);
        const long len = dib.GetLineByte();
        const std::vector<unsigned char> page = Page(dib);

        // The expected image comes from the plain filter and fill on the whole page, so the seam
        // stages are not compared with themselves.
        Stages whole;
        whole.Reset(dib);
        std::vector<unsigned char> expect = page;
        whole.filter.Convert(expect.data(), dib.GetHeight());
        whole.fill.FillDarkEdge(expect.data(), dib.GetHeight());

        for (int block : {1, 2, 3, 4, 5, 6, 9, 23}) {
            SCOPED_TRACE(block);
            Stages s;
            s.Reset(dib);
            std::vector<unsigned char> out;
            std::vector<unsigned char> buf(size_t(len) * (block + 6));
            auto take = [&](long n) { out.insert(out.end(), buf.begin(), buf.begin() + n * len); };
            for (long y = 0; y < dib.GetHeight(); y += block) {
                const long n = std::min<long>(block, dib.GetHeight() - y);
                std::memcpy(buf.data(), page.data() + y * len, size_t(n * len));
                // Works in place and returns how many lines are ready, which may be fewer than
                // went in; only those go on to the fill.
                const long m = s.seamSpatial.Convert(buf.data(), n);
                EXPECT_LE(m, n);
                const long k = s.seamFill.Convert(buf.data(), m);
                EXPECT_LE(k, m);
                take(k);
            }
            // The order matters: lines still held by the filter have to pass through the fill
            // before the fill is flushed. The fill's own held lines are then written behind them,
            // at n * len, so as not to overwrite them, and n becomes the total.
            long n = s.seamSpatial.Flush(buf.data());
            n = s.seamFill.Convert(buf.data(), n);
            n += s.seamFill.Flush(buf.data() + n * len);
            take(n);
            EXPECT_FALSE(s.seamSpatial.Holding() || s.seamFill.Holding());
            ASSERT_EQ(out.size(), expect.size());
            EXPECT_TRUE(out == expect);
        }
    }
}

}  // namespace
}  // namespace lumikit::service
