#include "virtual/virtual_scanner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "chip/lm9831_registers.h"
#include "virtual/glass.h"
#include "virtual/image_memory.h"
#include "virtual/lamp.h"
#include "virtual/register_file.h"
#include "virtual/sensor.h"
#include "virtual/sequencer.h"
#include "virtual/usb_bus.h"

namespace lumikit::virt {

namespace {

using F = MachineFacts;

std::unique_ptr<Glass> MakeGlass(const VirtualScannerConfig& c) {
    std::string error;
    auto g = Glass::Create(c, error);
    if (!g) {
        std::fprintf(stderr, "lumikit virtual scanner: %s; the test chart lies on the glass\n",
                     error.c_str());
        VirtualScannerConfig chart = c;
        chart.glassPath.clear();
        g = Glass::Create(chart, error);
    }
    return g;
}

}  // namespace

// The machine put together: the bus and the register file in front, the sequencer
// driving the carriage and timing the lines, the sensor making each line, the image
// memory between the two, and the lamps.
struct VirtualScanner::Impl final : PacketParser::Sink, Sequencer::Machine {
    VirtualScannerConfig cfg;
    std::unique_ptr<Glass> glass;
    std::mutex mu;

    RegisterFile regs;
    ImageMemory memory;  // the DRAM: line buffer and tables
    ChipMemories memories;
    BusTime bus;
    PacketParser parser;
    VirtualCounters counters;
    // Set by Unplug() or by either unplug fault. Neither UsbReset() nor SetFaults() clears it, so
    // the machine comes back only as a new model.
    bool unplugged = false;
    VirtualFaults faults;

    // Lock of the device (one per machine, re-entrant for its holder).
    std::thread::id lockOwner;
    // Zero means the lock is free; the same thread may raise it several times and must release it
    // as often.
    int lockDepth = 0;

    Lamp lampA, lampB;
    uint32_t lineNumber = 0;  // lines made in this scan, for the lamp's flicker
    Sensor sensor;
    Sequencer sequencer;

    Impl(const VirtualScannerConfig& c, platform::VirtualClock& clock)
        : cfg(c),
          glass(MakeGlass(c)),
          memory(size_t(F::kRamKb) * 1024),
          memories(memory),
          bus(clock),
          faults(c.faults),
          lampA(c.flicker, c.seed),
          lampB(c.flicker, c.seed + 1),
          sensor(cfg, faults, *glass),
          sequencer(regs, cfg, faults, counters, memory, *this) {}

    // Brings the machine up to the bus's present time.
    void CatchUp() { sequencer.Advance(bus.Now()); }

    // ----- What the sequencer asks of the machine ---------------------------------------
    void Moved() override { UpdateLamps(); }
    void NewScan() override { lineNumber = 0; }
    bool Unplugged() const override { return unplugged; }

    double LampAFraction() const { return regs.LampFraction(chip::kRegLampAOn, chip::kRegLampAOff); }
    double LampBFraction() const { return regs.LampFraction(chip::kRegLampBOn, chip::kRegLampBOff); }

    // The tubes warm or cool up to the machine's time, then take the state the registers
    // now give them.
    void UpdateLamps() {
        // A tube burns only when the illumination register is non-zero and its own on/off
        // registers give it a share of the line.
        const bool lit = regs.r[chip::kRegIllumination] != 0;
        const double t = sequencer.Time();
        lampA.Advance(t, lit && LampAFraction() > 0);
        lampB.Advance(t, lit && LampBFraction() > 0);
    }

    void MakeLine(double begin, double end) override {
        sensor.Prepare(regs);
        ++counters.linesMade;
        ++lineNumber;
        if (faults.unplugAtLine && counters.linesMade >= faults.unplugAtLine) unplugged = true;
        // A lamp gives its full light only once it is warm.
        const double t = sequencer.Time();
        const double a = LampAFraction(), b = LampBFraction();
        const double lampA_ = a > 0 ? lampA.Light() * lampA.Ripple(t, lineNumber) : 1.0;
        const double lampB_ = b > 0 ? lampB.Light() * lampB.Ripple(t, lineNumber) : 1.0;
        const float lamp = float(a + b > 0 ? (a * lampA_ + b * lampB_) / (a + b) : 0.0);
        const std::vector<uint8_t>& line = sensor.MakeLine(regs, memories, begin, end, lamp);
        if (line.size() < 2) return;
        // The line's last word is no pixel: the chip puts its fill there, in the units
        // register 0x01 reports, as it stands with this line stored.
        const size_t data = line.size() - 2, stored = StorableBytes(data);
        memory.Push(line.data(), stored, counters.overwritten, counters.tableBytesHit);
        if (stored < data) {
            ++counters.memoryRateLines;
            memory.Skip(data - stored);
        }
        const size_t units = FillUnits((memory.Fill() + 2) % memory.RingBytes());
        const uint8_t status[2] = {uint8_t(units >> 8), uint8_t(units)};
        memory.Push(status, 2, counters.overwritten, counters.tableBytesHit);
    }

    // The chip writes its DRAM at no more than 1 M pixels per second (a colour pixel is
    // one pixel, as in the datasheet's pixel rate): of a line with more pixels than that
    // in one line period, the rest never reaches the memory.
    size_t StorableBytes(size_t dataBytes) const {
        constexpr double kPixelsPerMicro = 1.0;
        const int sel = (regs.r[chip::kRegDataMode] >> 3) & 3;
        const double bits = sel == 3   ? ((regs.r[chip::kRegDataMode] & chip::kDataModeWideSamples) ? 16 : 8)
                            : sel == 0 ? 1
                            : sel == 1 ? 2
                                       : 4;
        const double most = kPixelsPerMicro * regs.LinePeriodMicros() * regs.ColourFactor() * bits / 8;
        return most >= double(dataBytes) ? dataBytes : size_t(most);
    }

    // The fill in the units of register 0x01: those of the pause threshold (0x4E), 2 KB
    // with 4 Mbit and 8 KB with 16 Mbit, counted up, so that any data reads non-zero.
    size_t FillUnits(size_t fill) const {
        const size_t unit = regs.WiredBytes() / 256;
        return (fill + unit - 1) / unit;
    }

    // ----- Registers --------------------------------------------------------------------
    void ProtocolError() override { ++counters.protocolErrors; }

    void WriteRegister(uint8_t r, uint8_t v) override {
        r &= 0x7F;
        switch (r) {
            case chip::kRegDataPort:
            case chip::kRegDataAvailable:
            case chip::kRegStatus: return;  // data port and status are read-only
            case chip::kRegMemoryData: memories.Byte(regs, true, v, sequencer.Scanning()); return;
            case chip::kRegMemorySelect:
                regs.r[r] = v;
                memories.Selected();
                return;
            case chip::kRegMemoryAddress:
            case chip::kRegMemoryAddress + 1:
                regs.r[r] = v;
                memories.Addressed(regs);
                return;
            case chip::kRegCommand: sequencer.Command(v); return;
            case chip::kRegMotorControl: {
                const bool enabled =
                    (v & chip::kMotorOn) && !(regs.r[chip::kRegMotorControl] & chip::kMotorOn);
                regs.r[r] = v;
                // Outputs switched on under a running chip: the motor must catch its steps at
                // their full rate.
                if (enabled) sequencer.MotorOutputsOn();
                return;
            }
            default: regs.r[r] = v;
        }
    }

    uint8_t StatusRegister() const {
        uint8_t v = uint8_t((cfg.modelNumber & 7) << chip::kStatusModelShift);
        const bool home = sequencer.AtHome();
        const uint8_t inputs = regs.r[chip::kRegPaperSensor];
        if (home && cfg.homeInput != 2 && !(inputs & chip::kPaperSensorConfig1))
            v |= chip::kStatusHomeSensor1;
        if (home && cfg.homeInput == 2 && !(inputs & chip::kPaperSensorConfig2))
            v |= chip::kStatusHomeSensor2;
        return v;
    }

    uint8_t ReadRegister(uint8_t r) {
        r &= 0x7F;
        switch (r) {
            case chip::kRegDataPort: {
                uint8_t b = 0;
                if (memory.Pop(&b, 1) == 0) return 0;
                ++counters.imageBytes;
                return b;
            }
            case chip::kRegDataAvailable: {
                return uint8_t(std::min<size_t>(255, FillUnits(memory.Fill())));
            }
            case chip::kRegStatus: return StatusRegister();
            case chip::kRegMemoryData: return memories.Byte(regs, false, 0, sequencer.Scanning());
            case chip::kRegCommand:
                if (faults.stuckBusy && sequencer.LastCommand()) return sequencer.LastCommand();
                return sequencer.CommandRegister();
            default: return regs.r[r];
        }
    }

    // A system suspend and resume: the chip's oscillator stopped, its registers are back
    // at their power-on values and its DRAM, unrefreshed, holds noise instead of its
    // tables and lines. Whatever ran is gone.
    void Suspend() {
        CatchUp();
        sequencer.Finish();
        std::memset(regs.r + chip::kResetBlockFirst, 0, chip::kResetBlockCount);
        memory.Clear(regs.WiredBytes());
        memories.Lose(cfg.seed + counters.transfers);
        ++counters.suspends;
    }

    // ----- Transfers --------------------------------------------------------------------
    // Counts the transfer and applies the transfer faults; false when it must fail.
    bool CountTransfer() {
        const uint64_t n = ++counters.transfers;
        if (faults.suspendAfterTransfers && n == uint64_t(faults.suspendAfterTransfers) + 1) Suspend();
        if (faults.unplugAfterTransfers && n > faults.unplugAfterTransfers) unplugged = true;
        if (unplugged) return false;
        if (faults.failTransfer && n >= faults.failTransfer &&
            n < uint64_t(faults.failTransfer) + std::max<uint32_t>(faults.failTransferCount, 1))
            return false;
        return true;
    }

    // Reads the image data port: bytes leave the chip's memory frame by frame; when the
    // memory is empty while a scan runs, the device waits for the next line.
    uint32_t ReadImageData(uint8_t* buffer, uint32_t want) {
        uint32_t got = 0;
        double waited = 0;
        // Each pass moves at most one frame and then spends its time, so the sequencer can add
        // lines between frames of the same read.
        while (got < want) {
            CatchUp();
            const size_t fill = memory.Fill();
            if (fill > 0) {
                const uint32_t take = uint32_t(std::min<size_t>({size_t(want - got), fill, kFrameBytes}));
                memory.Pop(buffer + got, take);
                got += take;
                counters.imageBytes += take;
                bus.Spend(take * kByteMicros);
                waited = 0;
                continue;
            }
            // Ends the read with what has arrived so far, possibly nothing. The four seconds count
            // from the last data, as waited is cleared whenever bytes move.
            if (!sequencer.Scanning() || unplugged || waited >= kNoDataTimeoutMicros) break;
            double next = 1000.0;
            // Sleeps up to the end of the next line: one due in 2500 microseconds is reached in
            // steps of 1000, 1000 and 500. The lower bound of 1 keeps time moving when the line is
            // already due.
            if (sequencer.StoringLines()) next = std::clamp(sequencer.NextLineEnd() - bus.Now(), 1.0, 1000.0);
            bus.Spend(next);
            waited += next;
        }
        return got;
    }
};

// ----- VirtualScannerConfig -----------------------------------------------------------

int VirtualScannerConfig::EffectiveLineSeparation() const {
    // The sentinel 1000 stands for "not set", so an explicit 0 is kept as a real separation.
    if (lineSeparation != kLineSeparationFromModel) return lineSeparation;
    return modelNumber == 3 ? 8 : -8;  // model 3 carries its sensor turned round
}

// ----- VirtualScanner -------------------------------------------------------------------

VirtualScanner::VirtualScanner(const VirtualScannerConfig& config) : VirtualScanner(config, Clock()) {}

VirtualScanner::VirtualScanner(const VirtualScannerConfig& config, platform::VirtualClock& clock)
    : m_clock(&clock), m(std::make_unique<Impl>(config, clock)), m_config(config) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
VirtualScanner::~VirtualScanner() = default;

// CatchUp() comes first so that time already past runs under the old register values. A failed
// transfer counts as a write, but its bytes never reach the parser.
bool VirtualScanner::BulkOut(const uint8_t* data, uint32_t length) {
    std::lock_guard<std::mutex> lock(m->mu);
    m->CatchUp();
    ++m->counters.writes;
    m->bus.NextFrame();
    if (!m->CountTransfer()) return false;
    m->counters.bytesOut += length;
    if (data && length) m->parser.Feed(data, length, *m);
    // The lamps follow the registers as they stand after the whole transfer, not after each
    // packet.
    m->UpdateLamps();
    m->bus.Spend(length * kByteMicros);
    return true;
}

bool VirtualScanner::BulkIn(uint8_t* buffer, uint32_t length, uint32_t& received) {
    std::lock_guard<std::mutex> lock(m->mu);
    received = 0;
    m->CatchUp();
    ++m->counters.reads;
    m->bus.NextFrame();
    if (!m->CountTransfer()) return false;
    PacketParser& p = m->parser;
    if (!p.readPending) {  // nothing was asked for: the device never answers
        ++m->counters.protocolErrors;
        m->bus.Spend(kNoRequestTimeoutMicros);
        return false;
    }
    uint32_t want = std::min(length, p.readLeft);
    if (m->faults.shortReadMax) want = std::min(want, m->faults.shortReadMax);
    uint32_t got = 0;
    if (p.readReg == chip::kRegDataPort && !p.readInc) {
        got = m->ReadImageData(buffer, want);
        // The host handles what it received before it asks for more.
        m->bus.Spend(m->cfg.hostDelayMs * 1000.0);
    } else {
        for (; got < want; ++got) buffer[got] = m->ReadRegister(uint8_t(p.readReg + (p.readInc ? got : 0)));
        m->bus.Spend(got * kByteMicros);
        // A table read back through the memory port is a bulk transfer of data like an
        // image read, and the host handles it before it asks for more in the same way.
        if (p.readReg == chip::kRegMemoryData && !p.readInc) m->bus.Spend(m->cfg.hostDelayMs * 1000.0);
    }
    p.Delivered(got, p.readInc);
    m->counters.bytesIn += got;
    received = got;
    return !m->unplugged;
}

// Clears the parser only; registers, image memory and a running scan are left alone. The 10 ms
// pass even when the machine is unplugged.
bool VirtualScanner::UsbReset() {
    std::lock_guard<std::mutex> lock(m->mu);
    m->bus.Spend(10000);  // the port reset takes a while
    if (m->unplugged) return false;
    ++m->counters.resets;
    m->parser.Reset();
    return true;
}

bool VirtualScanner::Lock(uint32_t timeoutMs) {
    const auto self = std::this_thread::get_id();
    const uint64_t start = m_clock->NowMicros();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m->mu);
            if (m->unplugged) return false;
            if (!m->faults.lockFails) {
                if (m->lockDepth == 0 || m->lockOwner == self) {
                    m->lockOwner = self;
                    ++m->lockDepth;
                    return true;
                }
            }
        }
        // Someone else holds it: wait in device time, a millisecond at a time.
        if (m_clock->NowMicros() - start >= uint64_t(timeoutMs) * 1000) return false;
        m_clock->Advance(1000);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

// A call from a thread that does not hold the lock is ignored.
void VirtualScanner::Unlock() {
    std::lock_guard<std::mutex> lock(m->mu);
    if (m->lockDepth > 0 && m->lockOwner == std::this_thread::get_id()) {
        if (--m->lockDepth == 0) m->lockOwner = std::thread::id();
    }
}

bool VirtualScanner::Unplugged() const {
    std::lock_guard<std::mutex> lock(m->mu);
    return m->unplugged;
}

// Gives the stored byte, not what a bus read would return: status, data count and busy state are
// not worked out here.
uint8_t VirtualScanner::Register(int reg) {
    std::lock_guard<std::mutex> lock(m->mu);
    return m->regs.r[reg & 0x7F];
}

std::array<uint8_t, 128> VirtualScanner::Registers() {
    std::lock_guard<std::mutex> lock(m->mu);
    std::array<uint8_t, 128> r;
    std::memcpy(r.data(), m->regs.r, 128);
    return r;
}

std::vector<uint8_t> VirtualScanner::Memory(int kind, int channel) {
    std::lock_guard<std::mutex> lock(m->mu);
    if (kind < 0 || kind > 2 || channel < 0 || channel > 2) return {};
    const uint8_t* t = m->memories.At(kind, channel);
    return std::vector<uint8_t>(t, t + m->memories.Size(kind));
}

double VirtualScanner::CarriagePosition() {
    std::lock_guard<std::mutex> lock(m->mu);
    m->CatchUp();
    return m->sequencer.Position();
}

// Asks the sequencer directly, so the stuckBusy fault does not show.
bool VirtualScanner::Busy() {
    std::lock_guard<std::mutex> lock(m->mu);
    m->CatchUp();
    return m->sequencer.CommandRegister() != 0;
}

size_t VirtualScanner::FifoBytes() {
    std::lock_guard<std::mutex> lock(m->mu);
    m->CatchUp();
    return m->memory.Fill();
}

VirtualCounters VirtualScanner::Counters() {
    std::lock_guard<std::mutex> lock(m->mu);
    m->counters.portMisuses = m->memories.Misuses();
    return m->counters;
}

uint64_t VirtualScanner::NowMicros() { return m_clock->NowMicros(); }

double VirtualScanner::Reflectance(double xIn, double yIn, int channel) const {
    return m->glass->At(xIn, yIn, std::clamp(channel, 0, 2));
}

ChartGeometry VirtualScanner::Chart() const { return m->glass->Chart(); }

double VirtualScanner::RowOffsetSteps(int channel) const {
    // The prefix selects the free function; the bare name would find this member.
    return virt::RowOffsetSteps(m->cfg, std::clamp(channel, 0, 2));
}

// Steps count from home and glass inches from the scan origin, 360 steps on. With no row offset,
// step 960 is (960 - 360) / 600 = 1 inch, and home is -0.6, on the calibration strip.
double VirtualScanner::RowGlassY(double steps, int channel) const {
    return (steps + RowOffsetSteps(channel) - F::kYStart) / F::kStepsPerInch;
}

// Transfer and line numbers in the faults count from the model's start, not from this call: after
// 100 transfers, the next one is 101.
void VirtualScanner::SetFaults(const VirtualFaults& faults) {
    std::lock_guard<std::mutex> lock(m->mu);
    m->faults = faults;
}

void VirtualScanner::Unplug() {
    std::lock_guard<std::mutex> lock(m->mu);
    m->unplugged = true;
}

void VirtualScanner::PlaceCarriage(double steps) {
    std::lock_guard<std::mutex> lock(m->mu);
    // Motion due up to now is run first, so it cannot be added to the new position.
    m->CatchUp();
    m->sequencer.Place(steps);
}

KeptState VirtualScanner::Kept() {
    std::lock_guard<std::mutex> lock(m->mu);
    m->CatchUp();
    m->UpdateLamps();
    KeptState k;
    std::memcpy(k.registers.data() + chip::kResetBlockFirst, m->regs.r + chip::kResetBlockFirst,
                chip::kResetBlockCount);
    k.carriage = m->sequencer.Position();
    k.carriageAtRest = m->sequencer.RestingPosition();
    k.lamps[0] = m->lampA.Now();
    k.lamps[1] = m->lampB.Now();
    k.machineMicros = m_clock->NowMicros();
    return k;
}

void VirtualScanner::TakeUp(const KeptState& state, double idleMicros) {
    std::lock_guard<std::mutex> lock(m->mu);
    m->CatchUp();
    std::memcpy(m->regs.r + chip::kResetBlockFirst, state.registers.data() + chip::kResetBlockFirst,
                chip::kResetBlockCount);
    m->sequencer.Place(state.carriageAtRest);
    const double t = m->sequencer.Time();
    m->lampA.TakeOver(state.lamps[0], idleMicros, t);
    m->lampB.TakeOver(state.lamps[1], idleMicros, t);
}

void VirtualScanner::LampTimerRanOut(double idleMicros) {
    std::lock_guard<std::mutex> lock(m->mu);
    m->CatchUp();
    m->UpdateLamps();
    const double t = m->sequencer.Time();
    const double timer = std::min(idleMicros, m_config.lampTimerSeconds * 1e6);
    for (Lamp* lamp : {&m->lampA, &m->lampB}) {
        lamp->TakeOver(lamp->Now(), timer, t);  // as it was until the timer ran out
        lamp->TakeOver({lamp->Now().warmth, false}, idleMicros - timer, t);
    }
    m->regs.r[chip::kRegIllumination] = 0;
}

}  // namespace lumikit::virt
