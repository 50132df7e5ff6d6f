// The scan data path: start, wait, read and stop the chip, and turn raw sensor lines
// into image lines for the caller.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "chip/lm9831_registers.h"
#include "engine/bus_rate.h"
#include "engine/calibration.h"
#include "engine/gamma.h"
#include "engine/lm9831.h"
#include "lumikit/rotate.h"
#include "lumikit/transport.h"
#include "platform/clock.h"
#include "platform/machine_time.h"

namespace lumikit::engine {

using namespace chip;

namespace {

platform::Clock& Clock() { return platform::CurrentClock(); }

// Largest block the engine reads with one command.
constexpr uint32_t kMaxChunk = 65535;

}  // namespace

// ---- scan set-up ----

int CLM9831::ScanInit(SHScanParam* param, CDib* image, int* started) {
    if (param == nullptr) return 0;
    // A scan the caller never ended is ended now, or the chip would still be busy with it.
    // Ending it clears the start-stop test, which was asked for this scan: keep it.
    if (m_bScanOpen) {
        const int32_t startStop = m_nTestStartStop;
        ScanEnd();
        m_nTestStartStop = startStop;
    }
    m_nScanState = kScanStateScanning;
    // The set-up's machine time by phase, for a tool that shows where the time went.
    platform::Clock& clock = platform::CurrentClock();
    const uint64_t setUpFrom = clock.NowMicros();

    if (!RestoreIfPowerLost()) return Fail(kErrScanFailed);
    if (!IsScannerReady(-1)) return Fail(kErrScanFailed);
    if (!IsScannerHot() && !MotorMoveHome(0, 1)) return Fail(kErrNotHome);
    // Calibration measures line art as grey. An area or mode the scanner cannot set up
    // is refused with a reason, like every other failure here.
    if (!CalcScanInfo(param, image, 1)) return Fail(kErrScanFailed);
    if (!ResetPulse()) return Fail(kErrScanFailed);

    static const char* const kCodes[6] = {"ROffset", "GOffset", "BOffset", "RGain", "GGain", "BGain"};
    for (int i = 0; i < 6; ++i)
        m_Registers[kRegAdcOffset + i] = static_cast<uint8_t>(SettingInt("Calibration", kCodes[i], 0));

    if (!CalibrateAll()) return AbandonScanInit(kErrScanFailed);
    const uint64_t calibratedAt = clock.NowMicros();

    // The approach below counts from home: a carriage that did not get there would
    // put the whole image off by wherever it stopped.
    if (!MotorMoveHome(0, 1)) return AbandonScanInit(kErrNotHome);
    m_nScanState = kScanStateScanning;
    SetScanMotor(param->bMotorOn != 0);

    if (!CalcScanInfo(param, image, 0)) {
        Log("CLM9831::ScanInit, CalcScanInfo fail");
        return Fail(kErrScanFailed);
    }
    m_Registers[kRegMemoryConfig] = MemoryConfig(kMemoryOffsetShadingOn);

    // Bring the carriage to 50 steps before the area at travel speed; the chip covers
    // the rest itself so that the motor is up to speed when the first line comes.
    const uint32_t lead = param->fTop >= 0 ? 50 : 0;
    const uint32_t approach = m_Layout.nSTS > lead ? m_Layout.nSTS - lead : 0;
    // A move of zero inches would be an open-ended move: skip it. A move that did not
    // happen leaves the carriage short of the area, and the chip would scan from there.
    if (approach > 0 && !m_Carriage.MoveSteps(0, static_cast<double>(approach) / m_nMotorStepsPerInch, -1))
        return AbandonScanInit(kErrScanFailed);

    m_SavedFastStep[0] = m_Registers[kRegFastStepSize];
    m_SavedFastStep[1] = m_Registers[kRegFastStepSize + 1];
    m_bFastStepSaved = 1;
    m_Registers[kRegFastStepSize] = m_Registers[kRegScanStepSize];
    m_Registers[kRegFastStepSize + 1] = m_Registers[kRegScanStepSize + 1];
    SetShadow16(kRegStartOfScan, lead);
    if (m_nTestStartStop != 0) m_Registers[kRegPauseLimit] = 1;

    const bool sent = SendGammaTables(m_ScanParam.nColorMode, m_ScanParam.nThreshold, 3, 0, 0, 0, 0);
    // Tables sent to a chip that forgot them since would give a scan of noise. Asked
    // before the register block, which would write the telling register again.
    if (sent && PowerLost()) {
        Log("CLM9831::ScanInit, the scanner lost its settings while it was set up (a suspend?)");
        RestoreFastStep(false);
        return AbandonScanInit(kErrPowerLost);
    }
    if (!sent || !WriteRegisters(kScanBlockFirst, kScanBlockCount)) {
        // The carriage has left home for this scan: put the step registers back and
        // send it home rather than leaving it out on the bed.
        RestoreFastStep(false);
        return AbandonScanInit(kErrScanFailed);
    }
    m_bWordAlign = param->bWordAlign;

    if (StartScan(1)) {
        m_bScanOpen = 1;
        platform::RecordScanSetUp({calibratedAt - setUpFrom, clock.NowMicros() - calibratedAt});
        if (started != nullptr) *started = 1;
        return 1;
    }
    ScanEnd();
    return Fail(kErrScanFailed);
}

// The motor settings of the scan itself: the drive the caller asked for, and the reverse
// distance after a pause, longer at low resolutions.
void CLM9831::SetScanMotor(bool motorOn) {
    if (motorOn)
        m_Registers[kRegMotorControl] |= kMotorOn;
    else
        m_Registers[kRegMotorControl] &= static_cast<uint8_t>(~kMotorOn);

    const int reverse = SettingInt("Stepper Motor Settings", "Steps_To_Reverse", 40);
    m_Registers[kRegStepsToReverse] = static_cast<uint8_t>(reverse);
    if (m_ScanParam.nYRes < 300)
        m_Registers[kRegStepsToReverse] = static_cast<uint8_t>(std::max(reverse + 12, 63));
}

int CLM9831::AbandonScanInit(int16_t code) {
    // The caller learns the reason from the error code, and the next scan starts from
    // home again.
    ParkAfterFailure();
    return Fail(code);
}

bool CLM9831::ParkAfterFailure() {
    // Stop whatever the chip was doing and start the carriage home. The glitch that
    // failed the operation may outlast one attempt; the carriage must not stay out.
    for (int attempt = 0; attempt < 3; ++attempt)
        if (WriteRegister(kRegCommand, kCmdIdle) && MotorMoveHome(0, 0)) return true;
    return false;
}

void CLM9831::RestoreFastStep(bool write) {
    if (!m_bFastStepSaved) return;
    m_Registers[kRegFastStepSize] = m_SavedFastStep[0];
    m_Registers[kRegFastStepSize + 1] = m_SavedFastStep[1];
    m_bFastStepSaved = 0;
    if (write) WriteRegisters(kRegFastStepSize, 2);
}

int CLM9831::ScanEnd() {
    // Only put back what ScanInit saved: without a scan there is nothing to restore.
    RestoreFastStep(true);
    const int result = m_nScanState != 0 ? StopScan() : 1;
    m_nTestStartStop = 0;
    m_bScanOpen = 0;
    return result ? 1 : Fail(kErrScanFailed);
}

// ---- chip primitives ----

int CLM9831::StartScan(int returnHome) {
    m_Buffer.Restart();
    m_bReturnHome = returnHome;
    if (!WriteRegister(kRegPaperSensor, 0)) return 0;
    if (!IsScannerReady(-1)) return 0;
    if (!WriteRegister(kRegCommand, kCmdScan)) return 0;
    Clock().Sleep(15);
    return 1;
}

int CLM9831::StopScan() {
    if (!WriteRegister(kRegCommand, kCmdIdle)) return 0;
    if (!WriteRegister(kRegPaperSensor, m_Registers[kRegPaperSensor])) return 0;
    if (m_bReturnHome) {
        Clock().Sleep(25);
        return MotorMoveHome(0, 0);
    }
    return 1;
}

int CLM9831::DataAvailable() {
    // Long enough for the carriage to cross the whole bed plus five inches at scan speed.
    const double span = (m_dScannerLength + 5) * 1000 / m_dMaxScanSpeed;
    const uint32_t timeout = span > 0 && span < 3.6e6 ? static_cast<uint32_t>(span) : 3600000;
    const uint32_t start = Clock().TickCount();
    for (bool first = true;; first = false) {
        if (!first) {
            if (Clock().TickCount() - start >= timeout) return 0;
            // Give the chip a moment instead of hammering the bus.
            Clock().Sleep(1);
        }
        uint8_t available = 0;
        if (!ReadRegister(kRegDataAvailable, available)) return 0;
        if (available != 0) return 1;
    }
}

int CLM9831::ReadData(uint8_t* buffer, uint32_t& count, uint32_t* timeLimitMs, uint32_t capacity) {
    const uint32_t bpl = m_Layout.nScannedBPL;
    if (buffer == nullptr || bpl == 0) return 0;
    const double rate = static_cast<double>(m_nCrystalFreq) * bpl /
                        (static_cast<double>(m_Layout.nLL) * m_Layout.nColorMode * m_Layout.dMCLK * 8);
    const uint32_t limit = timeLimitMs != nullptr ? *timeLimitMs : 10000;
    const double worth = rate * limit / 1000;
    uint32_t chunk = worth >= 0 && worth < kMaxChunk ? static_cast<uint32_t>(worth) : kMaxChunk;
    if (capacity != 0) chunk = std::min(chunk, capacity);
    chunk = chunk / bpl * bpl;

    const uint32_t total = count / bpl * bpl;
    const uint32_t start = Clock().TickCount();
    uint32_t done = 0;
    uint32_t pos = 0;
    while (done < total) {
        if (chunk == 0) {
            // Not even one line fits the time or the buffer: the read cannot be made.
            Log("CLM9831::ReadData, no whole line fits one read");
            return 0;
        }
        const uint32_t n = std::min(chunk, total - done);
        if (capacity != 0 && pos + n > capacity) pos = 0;
        if (!SC_BulkIn(kRegDataPort, buffer + pos, n, 0)) {
            Log("CLM9831::ReadData, BulkIn fail!");
            return 0;
        }
        done += n;
        pos += n;
        if (timeLimitMs != nullptr && Clock().TickCount() - start >= limit) break;
    }
    if (timeLimitMs != nullptr) *timeLimitMs = Clock().TickCount() - start;
    count = done;
    return 1;
}

// ---- delivering lines ----

int16_t CLM9831::Scan(uint8_t* buffer, int lines) {
    if (buffer == nullptr || !m_bScanOpen || m_Layout.nScannedBPL == 0 || m_Layout.nDesiredBPL == 0) return 0;
    const uint32_t sbpl = m_Layout.nScannedBPL;
    uint32_t n = static_cast<uint32_t>(std::clamp(lines, 0, 32767));
    if (n == 0) return 0;

    if (!EnsureScanBuffer(n)) return AbandonScan();
    n = std::min(n, m_Buffer.Bytes() / sbpl);
    n = std::min(n, m_Layout.nDesiredNOL - std::min(m_Buffer.LinesDelivered(), m_Layout.nDesiredNOL));
    if (n == 0) return 0;

    uint32_t bytes = n * m_Layout.nDesiredBPL;
    if (!ReadLines(buffer, bytes)) return AbandonScan();
    const uint32_t delivered = bytes / m_Layout.nDesiredBPL;
    if (m_bWordAlign && delivered > 0) {
        if (!CImgFunc::WordAlign(buffer, static_cast<long>(delivered), m_nLineBytesAligned, m_nLineBytes))
            return AbandonScan();
    }
    return static_cast<int16_t>(delivered);
}

// A system suspend and resume puts the chip's registers back to their power-on values
// and loses its tables. Register 0x5A, set at connection and by no scan, tells: when it
// no longer reads what was written, the chip forgot everything. It is asked before a
// set-up (which then programs every register and table again), before the scan starts
// and after a failed read, so that a scan caught in the middle says why.
bool CLM9831::PowerLost() {
    uint8_t misc = 0;
    m_bPowerLost =
        m_bPowerLost || (ReadRegister(kRegMiscIo + 1, misc) && misc != m_Registers[kRegMiscIo + 1]);
    return m_bPowerLost;
}

int CLM9831::RestoreIfPowerLost() {
    if (!PowerLost()) return 1;
    Log("CLM9831::ScanInit, the scanner lost its settings (a suspend?): programming it again");
    ForgetGammaDownloads();
    // Stop whatever the forgetful chip was told since (a home move with no step size
    // runs for ever), then set it up as after a cold connection: the lamp went out too.
    if (!ResetPulse() || !ResetScanner(0, 1)) return 0;
    m_bPowerLost = false;
    return 1;
}

int16_t CLM9831::AbandonScan() {
    // A 0 from Scan also means "no more lines": the error code tells the caller that
    // this one is a failure and the image is incomplete. The scan cannot be resumed,
    // since the lines lost with the failed read are gone: stop the chip and send the
    // carriage home now, and refuse further reads until the next ScanInit.
    m_bScanOpen = 0;
    // A chip that lost its settings in the middle (a suspend) says so, not the cable.
    const int16_t reason = PowerLost() ? kErrPowerLost : kErrScanFailed;
    if (reason == kErrPowerLost)
        Log("CLM9831::Scan, the scanner lost its settings during the scan (a suspend?)");
    if (m_nScanState != 0 && (StopScan() || ParkAfterFailure())) m_nScanState = 0;
    return static_cast<int16_t>(Fail(reason));
}

bool CLM9831::EnsureScanBuffer(uint32_t lines) {
    if (!m_Buffer.Ensure(lines, m_Layout, m_ScanParam.nColorMode == kScanColor)) return false;
    m_nScanBufferSize = static_cast<int32_t>(m_Buffer.Bytes());
    return true;
}

void CLM9831::StartRecompose() {
    RecomposeSetup setup;
    setup.colorMode = m_ScanParam.nColorMode;
    setup.scannedBPL = m_Layout.nScannedBPL;
    setup.desiredPPL = m_Layout.nDesiredPPL;
    setup.desiredBPL = m_Layout.nDesiredBPL;
    setup.step = m_Layout.ResampleStep();
    for (int c = 0; c < 3; ++c) setup.offsets[c] = m_Layout.dColorOffset[c];
    // Ordinary scans deliver bitmap order (blue, green, red); anything else keeps the
    // chip's red, green, blue. Decided once: the last lines of a scan may be handed out
    // after the chip has stopped.
    setup.bgr = m_nScanState == kScanStateScanning && m_nImageFormat == 1;
    m_Buffer.StartRecompose(setup);
}

void CLM9831::RecomposeData(uint8_t* destination, uint32_t& lines, bool final) {
    lines = m_Buffer.Recompose(destination, lines, final);
    LogF("CLM9831::RecomposeData, available lines = %d", lines);
}

int CLM9831::Refill() {
    const uint32_t sbpl = m_Layout.nScannedBPL;
    m_Buffer.DropConsumed(sbpl);
    if (!DataAvailable()) return 0;

    if (m_Buffer.BytesRead() == 0 && m_ScanParam.nColorMode == kScanGray && m_Layout.nGreyLeadSteps > 0) {
        // The grey start was moved back to let the chosen colour row reach the area;
        // the lines scanned on the way are not part of the image.
        const double lines = m_Layout.AchievedYRes() * m_Layout.nGreyLeadSteps / m_nMotorStepsPerInch;
        uint32_t skip = static_cast<uint32_t>(std::floor(lines + 1e-9)) * sbpl;
        const uint32_t room = m_Buffer.FreeLines(sbpl) * sbpl;
        if (skip > 0 && !ReadData(m_Buffer.FreeArea(sbpl), skip, nullptr, room)) return 0;
    }

    const uint32_t free = m_Buffer.FreeLines(sbpl);
    if (free == 0) return 0;
    uint32_t count = std::min<uint64_t>(uint64_t{free} * sbpl, m_Layout.nTotalBytes - m_Buffer.BytesRead());
    if (m_nTestStartStop != 0 && count >= sbpl) {
        // The start-stop test: a host that keeps up never lets the chip's memory reach
        // its pause limit. Wait until the chip has stored more than the limit, so that
        // it stops the carriage, and take no more than the limit, so that it restarts
        // and the next wait stops it again.
        const uint32_t limit = uint32_t{m_Registers[kRegPauseLimit]} * m_nRamSize * 4;
        const double rate = static_cast<double>(m_nCrystalFreq) * sbpl /
                            (static_cast<double>(m_Layout.nLL) * m_Layout.nColorMode * m_Layout.dMCLK * 8);
        const double wait = (limit + 2.0 * sbpl) * 1000 / rate;
        if (wait > 0 && wait < 60000) Clock().Sleep(static_cast<uint32_t>(std::ceil(wait)));
        count = std::min(count, std::max(limit / sbpl, 1u) * sbpl);
    }
    // Whole reads: a refill that ended in a read of a line or two would pay a whole
    // read's turn-around for them, which the line fitted to the bus does not allow for.
    const uint32_t perRead = kMaxChunk / sbpl * sbpl;
    if (m_nTestStartStop == 0 && perRead > 0 && count > perRead &&
        count < m_Layout.nTotalBytes - m_Buffer.BytesRead())
        count = count / perRead * perRead;
    if (count < sbpl) return 0;
    if (!ReadData(m_Buffer.FreeArea(sbpl), count)) return 0;
    if (count == 0) return 0;
    m_Buffer.Arrived(count, sbpl);
    if (m_Buffer.BytesRead() >= m_Layout.nTotalBytes) {
        if (!StopScan()) return 0;
        m_nScanState = 0;
    }
    return 1;
}

int CLM9831::ReadLines(uint8_t* destination, uint32_t& bytes) {
    const uint32_t bpl = m_Layout.nDesiredBPL;
    if (destination == nullptr || bpl == 0 || m_Layout.nScannedBPL == 0 || m_Buffer.Data() == nullptr) {
        bytes = 0;
        return 0;
    }
    const uint32_t remaining =
        m_Layout.nDesiredNOL - std::min(m_Buffer.LinesDelivered(), m_Layout.nDesiredNOL);
    const uint32_t want = std::min(bytes / bpl, remaining);
    if (m_Buffer.Fresh()) StartRecompose();

    // Lines are made straight into the caller's buffer from the raw lines held; more
    // raw data is read only when none can be made from what is held.
    uint32_t handed = 0;
    auto produce = [&]() {
        uint32_t n = want - handed;
        RecomposeData(destination + static_cast<size_t>(handed) * bpl, n,
                      m_Buffer.BytesRead() >= m_Layout.nTotalBytes);
        handed += n;
    };
    if (want > 0 && m_Buffer.RawLines() > 0) produce();
    while (handed == 0 && want > 0 && m_Buffer.BytesRead() < m_Layout.nTotalBytes) {
        if (!Refill()) {
            bytes = 0;
            return 0;
        }
        produce();
    }
    m_Buffer.Delivered(handed);
    bytes = handed * bpl;
    return handed > 0 || want == 0 ? 1 : 0;
}

// ---- bus rate ----

namespace {

// The bus is measured on reads the chip does not pace: a correction table read back
// through the memory port comes out as fast as the bus takes it. Reads of two sizes,
// each made twice, tell the wire rate from the time every read costs besides its bytes.
constexpr uint32_t kProbeSmall = 512;
constexpr int kProbeRounds = 2;
constexpr uint64_t kProbeLongMicros = 1000000;

}  // namespace

int CLM9831::TimeTableReads(BusRate& rate) {
    const uint32_t large = ChipMemoryBytes(kOffsetMemory);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[large]);
    if (!buffer) return 0;
    double spent[2] = {};
    int rounds = 0;
    const uint64_t start = Clock().NowMicros();
    // A bus so slow that one round takes seconds is measured well enough by it.
    while (rounds < kProbeRounds && (rounds == 0 || Clock().NowMicros() - start < kProbeLongMicros)) {
        ++rounds;
        for (int k = 0; k < 2; ++k) {
            const uint32_t n = k == 0 ? kProbeSmall : large;
            // The select first, then the address: one incrementing block writes them in
            // that order.
            const uint8_t address[3] = {static_cast<uint8_t>(kOffsetMemory), 0, 0};
            if (!SC_BulkOut(kRegMemorySelect, address, sizeof(address), 1)) return 0;
            const uint64_t from = Clock().NowMicros();
            if (!SC_BulkIn(kRegMemoryData, buffer.get(), n, 0)) return 0;
            spent[k] += static_cast<double>(Clock().NowMicros() - from) * 1e-6;
        }
    }
    rate = FitBusRate(kProbeSmall, spent[0] / rounds, large, spent[1] / rounds);
    LogF("Bus measured: %.0f bytes/sec on the wire, %.2f ms a read", rate.dBytesPerSec,
         rate.dPerReadSec * 1000);
    return rate.Valid() ? 1 : 0;
}

int32_t CLM9831::ComputeTransferRate(bool measure) {
    const int v = SettingInt("Calibration", "USB_TransferRate", 1000000);
    if (v > 0) {
        m_Bus = BusRate{};
        m_nTransferRate = v;
        return v;
    }
    // -v cannot overflow for any value a measurement writes back.
    const int32_t fallback = v == INT32_MIN ? INT32_MAX : -v;
    if (!measure) {
        // Until a scan measures it, the bus is what it was last measured to be.
        if (!m_Bus.Valid()) m_nTransferRate = fallback;
        return m_nTransferRate;
    }
    Log("CLM9831::ComputeTransferRate()");
    m_Bus = BusRate{};
    m_nTransferRate = fallback;

    // The memory port shares the DRAM with the line writer: not while the chip runs.
    if (!IsScannerReady(-1)) {
        Log("CLM9831::ComputeTransferRate(), scanner is not ready!");
        return m_nTransferRate;
    }
    BusRate bus;
    if (!TimeTableReads(bus)) {
        Log("CLM9831::ComputeTransferRate(), the bus could not be measured");
        return m_nTransferRate;
    }
    m_Bus = bus;
    // The rate of the largest reads stands for the bus in the settings: what the next
    // set-up falls back to when it cannot measure.
    const double rate = std::round(bus.RateFor(kMaxChunk));
    m_nTransferRate = rate >= 1 && rate < INT32_MAX ? static_cast<int32_t>(rate) : fallback;
    // Stored negated, so that the next set-up measures again.
    if (m_nTransferRate != fallback) {
        char text[32];
        std::snprintf(text, sizeof(text), "%i", -m_nTransferRate);
        WriteSettingString("Calibration", "USB_TransferRate", text);
    }
    LogF("Transfer rate = %d byte/sec", m_nTransferRate);
    return m_nTransferRate;
}

int32_t CLM9831::ScanTransferRate() const {
    // The scan reads as many whole lines as one read holds.
    const uint32_t bpl = m_Layout.nScannedBPL;
    const uint32_t chunk = bpl > 0 ? kMaxChunk / bpl * bpl : 0;
    const double rate = m_Bus.RateFor(chunk);
    if (!(rate >= 1) || rate >= INT32_MAX) return m_nTransferRate;
    return static_cast<int32_t>(rate);
}

bool CLM9831::FormatRegisterDump(std::string& text) {
    // Registers 0x07-0x5E as the chip holds them, next to the driver's copy, two
    // registers a line so the whole block fits a screen.
    uint8_t chip[kDumpCount] = {};
    if (!SC_BulkIn(kDumpFirst, chip, sizeof(chip), 1)) return false;
    text.clear();
    char line[128];
    constexpr int kHalf = kDumpCount / 2;
    for (int i = 0; i < kHalf; ++i) {
        const int a = kDumpFirst + i;
        const int b = kDumpFirst + kHalf + i;
        std::snprintf(line, sizeof(line), "Reg[0x%02x] = 0x%02x  m_0x%02x\t\t", a, chip[a - kDumpFirst],
                      m_Registers[a]);
        text += line;
        std::snprintf(line, sizeof(line), "Reg[0x%02x] = 0x%02x  m_0x%02x\n", b, chip[b - kDumpFirst],
                      m_Registers[b]);
        text += line;
    }
    return true;
}

}  // namespace lumikit::engine
