// Straightening a page by a small angle while its lines stream through: only the source
// lines that the next output line reaches into are kept, so memory follows the page's
// width and the angle, never its height.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace lumiscan {

class Deskew {
public:
    // Takes the output lines, `count` of `lineBytes` each; false stops the page.
    using Sink = std::function<bool(const unsigned char* lines, int count, long lineBytes)>;

    // A page of `width` x `height` pixels, `channels` bytes a pixel (3: colour, 1: grey),
    // lines `lineBytes` apart. `degrees` is the page's turn as it lies, positive when its
    // upper edge rises towards the right; the output turns it back about the page's centre.
    // With `cropToPage` the source is taken as the bounding box of the turned page, and
    // the output is the page alone, without the wedges of lid round it.
    Deskew(long width, long height, int channels, long lineBytes, double degrees, Sink sink,
           bool cropToPage = false);

    // The size of the output lines and their number.
    long OutputWidth() const { return outWidth_; }
    long OutputHeight() const { return outHeight_; }

    // The next `count` source lines, top first. False when the sink refused a line.
    bool Push(const unsigned char* lines, long count);

private:
    bool Emit(long y);

    long width_, height_, lineBytes_;
    long outWidth_, outHeight_, outLeft_ = 0, outTop_ = 0;  // the output window in the turned page
    int channels_;
    long reach_;     // source lines above or below an output line's own that it can need
    long capacity_;  // lines in the ring
    long received_ = 0, emitted_ = 0;
    std::vector<unsigned char> ring_, out_;
    // Per column, 16.16 fixed point: the column's share of the source position.
    std::vector<int64_t> colX_, colY_;
    double sin_, cos_;
    Sink sink_;
};

}  // namespace lumiscan
