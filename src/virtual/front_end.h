// The analogue front end between the CCD and the converter: the sensor's clocks, the
// polarity of its video, correlated double sampling and where in each pixel period the
// chip takes its reference and signal samples. With the timing the sensor needs, each
// sample is the pixel's light; with other timing the machine shows what a real one
// would: inverted video, no video at all, a weaker and noisier signal, the difference
// of neighbouring pixels, or every other pixel missing.
#pragma once

#include <cstdint>

namespace lumikit::virt {

struct FrontEnd {
    enum class Video {
        Normal,      // the pixel's light
        Inverted,    // the converter sees the video swing the wrong way
        Flat,        // no video: the black level and noise only
        Difference,  // reference taken on the previous pixel: this pixel minus that one
    };
    Video video = Video::Normal;
    double gain = 1.0;      // part of the pixel's swing that reaches the converter
    double extraNoise = 0;  // rms counts at gain 1 from sampling the reset noise
    int pixelShift = 0;     // the signal sample caught the previous pixel
    bool evenOdd = false;   // the chip takes odd pixels from a second output the sensor lacks

    // `slots` is the pixel period in master-clock slots the timing registers count in:
    // 24 for pixel-rate colour (three channels per pixel), 8 otherwise.
    static FrontEnd FromRegisters(const uint8_t* regs, int slots);
};

}  // namespace lumikit::virt
