#include "deskew.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lumiscan {

namespace {

constexpr int kShift = 16;
constexpr int64_t kOne = int64_t{1} << kShift;
// Outside the scanned page is paper-white, as the lid would be on a light original.
constexpr unsigned char kWhite = 255;

int64_t Fixed(double v) { return static_cast<int64_t>(std::llround(v * static_cast<double>(kOne))); }

}  // namespace

Deskew::Deskew(long width, long height, int channels, long lineBytes, double degrees, Sink sink,
               bool cropToPage)
    : width_(width),
      height_(height),
      lineBytes_(lineBytes),
      outWidth_(width),
      outHeight_(height),
      channels_(channels),
      sink_(std::move(sink)) {
    const double a = degrees * M_PI / 180.0;
    sin_ = std::sin(a);
    cos_ = std::cos(a);
    // A page w x h turned by a has the bounding box w|cos| + h|sin| by w|sin| + h|cos|.
    const double c = std::fabs(cos_), s = std::fabs(sin_), det = c * c - s * s;
    if (cropToPage && det > 0.5) {
        outWidth_ = std::clamp(static_cast<long>((width * c - height * s) / det), 1L, width);
        outHeight_ = std::clamp(static_cast<long>((height * c - width * s) / det), 1L, height);
        outLeft_ = (width - outWidth_) / 2;
        outTop_ = (height - outHeight_) / 2;
    }
    // Across the line the source drifts by up to width/2 * |sin|; down the page the
    // shortened height adds height/2 * (1 - cos). One more for the interpolation's neighbour.
    reach_ = static_cast<long>(std::ceil(width / 2.0 * std::fabs(sin_) + height / 2.0 * (1 - cos_))) + 1;
    capacity_ = 2 * reach_ + 4;
    ring_.assign(static_cast<size_t>(capacity_ * lineBytes), kWhite);
    out_.assign(static_cast<size_t>(lineBytes), 0);
    colX_.resize(static_cast<size_t>(width));
    colY_.resize(static_cast<size_t>(width));
    for (long x = 0; x < width; ++x) {
        const double u = x + 0.5 - width / 2.0;
        colX_[static_cast<size_t>(x)] = Fixed(u * cos_);
        colY_[static_cast<size_t>(x)] = Fixed(-u * sin_);
    }
}

bool Deskew::Push(const unsigned char* lines, long count) {
    for (long i = 0; i < count && received_ < height_; ++i) {
        std::memcpy(ring_.data() + (received_ % capacity_) * lineBytes_, lines + i * lineBytes_,
                    static_cast<size_t>(lineBytes_));
        ++received_;
        while (emitted_ < outTop_ + outHeight_ &&
               (received_ > emitted_ + reach_ + 1 || received_ == height_)) {
            const long y = emitted_++;
            if (y >= outTop_ && !Emit(y)) return false;
        }
    }
    return true;
}

bool Deskew::Emit(long y) {
    // Output pixel (x, y) comes from the source where the turned page put it: the page
    // point (u, v) about the centre lies at (u cos + v sin, -u sin + v cos).
    const double v = y + 0.5 - height_ / 2.0;
    const int64_t rowX = Fixed(v * sin_ + width_ / 2.0 - 0.5);
    const int64_t rowY = Fixed(v * cos_ + height_ / 2.0 - 0.5);
    const long oldest = std::max(0L, received_ - capacity_);
    auto line = [&](long sy) -> const unsigned char* {
        if (sy < 0 || sy >= height_ || sy < oldest || sy >= received_) return nullptr;
        return ring_.data() + (sy % capacity_) * lineBytes_;
    };
    const int c = channels_;
    for (long x = outLeft_; x < outLeft_ + outWidth_; ++x) {
        const int64_t fx = rowX + colX_[static_cast<size_t>(x)];
        const int64_t fy = rowY + colY_[static_cast<size_t>(x)];
        const long x0 = static_cast<long>(fx >> kShift), y0 = static_cast<long>(fy >> kShift);
        const int wx = static_cast<int>((fx >> (kShift - 8)) & 0xFF),
                  wy = static_cast<int>((fy >> (kShift - 8)) & 0xFF);
        const unsigned char* top = line(y0);
        const unsigned char* bottom = line(y0 + 1);
        const bool in0 = x0 >= 0 && x0 < width_, in1 = x0 + 1 >= 0 && x0 + 1 < width_;
        unsigned char* dst = out_.data() + (x - outLeft_) * c;
        for (int k = 0; k < c; ++k) {
            const int p00 = top && in0 ? top[x0 * c + k] : kWhite;
            const int p01 = top && in1 ? top[(x0 + 1) * c + k] : kWhite;
            const int p10 = bottom && in0 ? bottom[x0 * c + k] : kWhite;
            const int p11 = bottom && in1 ? bottom[(x0 + 1) * c + k] : kWhite;
            const int upper = p00 * (256 - wx) + p01 * wx;
            const int lower = p10 * (256 - wx) + p11 * wx;
            dst[k] = static_cast<unsigned char>((upper * (256 - wy) + lower * wy + (1 << 15)) >> 16);
        }
    }
    return sink_(out_.data(), 1, lineBytes_);
}

}  // namespace lumiscan
