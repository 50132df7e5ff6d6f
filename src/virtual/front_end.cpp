#include "virtual/front_end.h"

#include "chip/lm9831_registers.h"

namespace lumikit::virt {

namespace {

// The sensor's pins: two shift clocks, the output reset and the transfer gate. It has no
// clamp pulses and no second transfer gate, so those outputs go nowhere.
constexpr uint8_t kClocksNeeded = 0x01 | 0x02 | 0x04 | 0x20;  // kRegSignalEnable
// Their polarity (kRegSignalPolarity): all positive but the transfer gate, which is active low.
constexpr uint8_t kPolarityMask = 0x01 | 0x02 | 0x04 | 0x20;
constexpr uint8_t kPolarityWanted = 0x20;

// What a sample at one slot of the pixel cycle sees. The cycle of pixel n: the reset
// pulse [rs, re], the reference level up to the middle of the period, where the pixel's
// charge arrives, and the video level from there to the next reset (slot P + rs).
enum class Level { Reference, DuringReset, Video, PreviousVideo };

Level At(int slot, int rs, int re, int half, int period) {
    if (slot <= rs) return Level::PreviousVideo;  // up to the reset's leading edge
    if (slot <= re) return Level::DuringReset;
    if (slot <= half) return Level::Reference;
    if (slot <= period + rs) return Level::Video;
    if (slot <= period + re) return Level::DuringReset;
    return Level::Reference;
}

}  // namespace

FrontEnd FrontEnd::FromRegisters(const uint8_t* regs, int slots) {
    FrontEnd f;
    if ((regs[chip::kRegSignalEnable] & kClocksNeeded) != kClocksNeeded ||
        (regs[chip::kRegSignalPolarity] & kPolarityMask) != kPolarityWanted) {
        f.video = Video::Flat;  // nothing shifts out or nothing reaches the output
        return f;
    }
    const uint8_t config = regs[chip::kRegSensorConfig];
    f.evenOdd = (config & chip::kSensorEvenOdd) != 0;
    if (config & chip::kSensorInputPositive)
        f.video = Video::Inverted;  // the sensor's video falls with light
    // The reset pulse and the two sample points among the sensor pulse positions.
    const uint8_t* pulse = regs + chip::kRegSensorTiming;
    const int rs = pulse[2] % slots, re = pulse[3] % slots;
    const int ref = pulse[8] % slots;
    int sig = pulse[9] % slots;
    if (sig < ref) sig += slots;  // the signal sample of pixel n falls in the next period
    const int half = slots / 2;
    const Level signal = At(sig, rs, re, half, slots);
    if (signal == Level::Reference || signal == Level::DuringReset) {
        f.video = Video::Flat;
        f.extraNoise = signal == Level::DuringReset ? 12.0 : 0.0;
        return f;
    }
    const Level reference = At(ref, rs, re, half, slots);
    if (reference == signal && (config & chip::kSensorCds)) {
        f.video = Video::Flat;  // both samples see the same charge
        return f;
    }
    if (signal == Level::PreviousVideo) f.pixelShift = 1;
    if (!(config & chip::kSensorCds)) {
        // Without double sampling the reset noise of every pixel stays in the signal,
        // and the reset's feed-through eats part of the swing.
        f.gain = 0.8;
        f.extraNoise = 40.0;
        return f;
    }
    switch (reference) {
        case Level::Reference: break;
        case Level::DuringReset:
            f.gain = 0.85;
            f.extraNoise = 12.0;
            break;
        case Level::PreviousVideo:
            if (f.video == Video::Normal) f.video = Video::Difference;
            break;
        case Level::Video:
            f.video = Video::Flat;  // both samples see the same charge
            break;
    }
    return f;
}

}  // namespace lumikit::virt
