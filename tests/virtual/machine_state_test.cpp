// The machine-state file: a virtual machine left by one program is taken up by the next
// as a powered machine would be found (registers, carriage, a lamp warmer or cooler by the
// real time in between) while the file is younger than the lamp timer; an older file is
// dropped, and a damaged file or another machine's is never used.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bus.h"
#include "platform/clock.h"
#include "platform/staged_file.h"
#include "virtual/machine_state.h"
#include "virtual/virtual_service.h"

namespace lumikit::virt {
namespace {

using testing::Bus;

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// A machine left hot: illumination mode 1, lamp A lit for the whole line, the carriage
// moving down the bed.
MachineStateRecord HotRecord(double warmth, bool lit, double ageSeconds) {
    MachineStateRecord r;
    r.machine = {0, VirtualScannerConfig::Defaults().modelNumber, VirtualScannerConfig::Defaults().seed};
    r.state.registers[0x29] = 1;
    r.state.registers[0x2C] = 0x00, r.state.registers[0x2D] = 0x01;
    r.state.registers[0x2E] = 0x3F, r.state.registers[0x2F] = 0xFF;
    r.state.registers[0x7F] = 0x5A;
    r.state.carriage = 120.5;  // ... and on a counted move that ends at 200
    r.state.carriageAtRest = 200;
    r.state.lamps[0] = {warmth, lit};
    r.state.machineMicros = 20'000'000;
    r.savedAtMicros = uint64_t(int64_t(platform::WallClockMicros()) - int64_t(ageSeconds * 1e6));
    return r;
}

TEST(MachineState, TheFileReadsBackAndAnythingElseIsRefused) {
    const MachineStateRecord r = HotRecord(0.25, true, 0);
    const std::string text = EncodeMachineState(r);
    MachineStateRecord back;
    ASSERT_TRUE(DecodeMachineState(text, back)) << text;
    EXPECT_EQ(back.machine, r.machine);
    EXPECT_EQ(back.state.registers, r.state.registers);
    EXPECT_DOUBLE_EQ(back.state.carriage, 120.5);
    EXPECT_DOUBLE_EQ(back.state.carriageAtRest, 200);
    EXPECT_NEAR(back.state.lamps[0].warmth, 0.25, 1e-9);
    EXPECT_TRUE(back.state.lamps[0].lit);
    EXPECT_FALSE(back.state.lamps[1].lit);
    EXPECT_EQ(back.savedAtMicros, r.savedAtMicros);
    EXPECT_EQ(back.state.machineMicros, r.state.machineMicros);

    const size_t regs = text.find("registers ");
    const size_t lamp = text.find("lamp_a ");
    ASSERT_NE(regs, std::string::npos);
    ASSERT_NE(lamp, std::string::npos);
    std::string badHex = text, longRegs = text, hotLamp = text, otherHeader = text;
    badHex[regs + 12] = 'g';
    longRegs.insert(regs + 10, "00");
    hotLamp.replace(lamp + 7, 9, "1000000001");
    otherHeader[otherHeader.find('1')] = '2';
    const struct {
        const char* what;
        std::string text;
    } damaged[] = {
        {"empty", ""},
        {"cut after the header", text.substr(0, text.find('\n') + 1)},
        {"cut in the last line", text.substr(0, text.size() - 10)},
        {"no newline at the end", text.substr(0, text.size() - 1)},
        {"a line more", text + "carriage 0 0\n"},
        {"another version", otherHeader},
        {"not hex", badHex},
        {"registers too long", longRegs},
        {"warmth above warm", hotLamp},
        {"lines out of order", text.substr(0, lamp) + text.substr(text.find('\n', lamp) + 1) +
                                   text.substr(lamp, text.find('\n', lamp) + 1 - lamp)},
        {"binary", std::string("\0\1\2\3lumikit", 11)},
    };
    for (const auto& d : damaged) {
        MachineStateRecord out;
        EXPECT_FALSE(DecodeMachineState(d.text, out)) << d.what;
    }
}

// A machine taken up from a file aged `age` seconds under a lamp timer of `timer` seconds.
struct Aged {
    const char* what;
    double warmth;
    bool lit;
    double age, timer;
    TakeUpResult result;
    double warmthAfter;  // lamp A's, when taken up at once
};

TEST(MachineState, TakenUpWithinTheLampTimerWithTheLampAgedByTheRealTime) {
    const Aged cases[] = {
        // A lit tube goes on warming, 8 s from cold to warm; a dark one cools over a minute.
        {"lit, a quarter warm, 4 s ago", 0.25, true, 4, 60, TakeUpResult::Taken, 0.75},
        {"lit and warm, 50 s ago", 1.0, true, 50, 60, TakeUpResult::Taken, 1.0},
        {"dark, warm, 30 s ago", 1.0, false, 30, 60, TakeUpResult::Taken, 0.5},
        {"past the timer", 1.0, true, 61, 60, TakeUpResult::Expired, 0},
        {"a short timer", 1.0, true, 2, 1, TakeUpResult::Expired, 0},
        {"timer off", 1.0, true, 0, 0, TakeUpResult::Expired, 0},
        {"written an hour ahead", 1.0, true, -3600, 60, TakeUpResult::Ignored, 0},
    };
    const std::string path = MachineStatePath(0);
    ASSERT_FALSE(path.empty()) << "the test runs with a runtime folder of its own";
    for (const Aged& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(
            platform::ReplaceFileAtomically(path, EncodeMachineState(HotRecord(c.warmth, c.lit, c.age))));
        VirtualScannerConfig config;
        config.lampTimerSeconds = c.timer;
        VirtualScanner machine(config);
        EXPECT_EQ(RestoreMachineState(machine, 0), c.result);
        const KeptState k = machine.Kept();
        // The real time the test itself takes between writing the file and reading it
        // ages the lamp a little more (up to a second allowed: a slow machine's).
        const double perSecond = c.result != TakeUpResult::Taken ? 0 : c.lit ? 1 / 8.0 : -1 / 60.0;
        const double slack = std::clamp(c.warmthAfter + perSecond, 0.0, 1.0);
        EXPECT_GE(k.lamps[0].warmth, std::min(c.warmthAfter, slack) - 1e-6);
        EXPECT_LE(k.lamps[0].warmth, std::max(c.warmthAfter, slack) + 1e-6);
        if (c.result == TakeUpResult::Taken) {
            EXPECT_EQ(machine.Register(0x29), 1);
            EXPECT_EQ(machine.Register(0x7F), 0x5A);
            EXPECT_TRUE(k.lamps[0].lit);  // the registers light it, whatever it was before
            // The move that ran when the program let go has ended.
            EXPECT_DOUBLE_EQ(machine.CarriagePosition(), 200);
        } else {
            // A cold machine: power-on registers, cold lamp, carriage home.
            EXPECT_EQ(machine.Register(0x29), 0);
            EXPECT_EQ(machine.Register(0x7F), 0);
            EXPECT_DOUBLE_EQ(machine.CarriagePosition(), 0);
        }
        EXPECT_EQ(Exists(path), c.result != TakeUpResult::Expired);
    }
}

TEST(MachineState, AMachineLeftLitIsSavedAsItStands) {
    Bus bus;
    ASSERT_TRUE(bus.Write1(0x29, 1));
    ASSERT_TRUE(bus.Write(0x2C, {0x00, 0x01, 0x3F, 0xFF}));
    bus.scanner->PlaceCarriage(300);
    bus.scanner->MachineClock().Advance(4'000'000);  // lit for 4 s: half warm
    ASSERT_TRUE(SaveMachineState(*bus.scanner, 0));
    MachineStateRecord r;
    ASSERT_TRUE(DecodeMachineState(ReadText(MachineStatePath(0)), r));
    EXPECT_EQ(r.machine, IdentityOf(*bus.scanner, 0));
    EXPECT_NEAR(r.state.lamps[0].warmth, 0.5, 0.01);
    EXPECT_TRUE(r.state.lamps[0].lit);
    EXPECT_FALSE(r.state.lamps[1].lit);
    EXPECT_DOUBLE_EQ(r.state.carriage, 300);
    EXPECT_DOUBLE_EQ(r.state.carriageAtRest, 300);
    EXPECT_EQ(r.state.registers[0x29], 1);
    EXPECT_EQ(r.state.registers[0x2F], 0xFF);
    EXPECT_NEAR(double(r.savedAtMicros), double(platform::WallClockMicros()), 60e6);

    // A carriage on its way home when the program lets go gets there (one inch a second,
    // full current, home on input 1).
    ASSERT_TRUE(bus.Write16(0x48, 833));
    ASSERT_TRUE(bus.Write1(0x45, 0x13));
    ASSERT_TRUE(bus.Write1(0x51, 0xF4));
    ASSERT_TRUE(bus.Write(0x56, {15, 15}));
    ASSERT_TRUE(bus.Write1(0x58, 0x0F));
    ASSERT_TRUE(bus.Write1(0x07, 0x02));
    ASSERT_TRUE(bus.scanner->Busy());
    ASSERT_TRUE(SaveMachineState(*bus.scanner, 0));
    ASSERT_TRUE(DecodeMachineState(ReadText(MachineStatePath(0)), r));
    EXPECT_GT(r.state.carriage, 100);
    EXPECT_DOUBLE_EQ(r.state.carriageAtRest, 0);
}

TEST(MachineState, AnotherMachinesOrADamagedFileIsNotUsedAndIsReplaced) {
    const std::string path = MachineStatePath(0);
    ASSERT_FALSE(path.empty());
    const MachineStateRecord good = HotRecord(1.0, true, 1);
    MachineStateRecord otherIndex = good, otherModel = good, otherSeed = good;
    otherIndex.machine.index = 1;
    otherModel.machine.model = 3;
    otherSeed.machine.seed = 7;
    const std::string files[] = {EncodeMachineState(otherIndex), EncodeMachineState(otherModel),
                                 EncodeMachineState(otherSeed), EncodeMachineState(good).substr(0, 100),
                                 std::string(5000, 'x')};
    for (const std::string& file : files) {
        ASSERT_TRUE(platform::ReplaceFileAtomically(path, file));
        VirtualScanner machine(VirtualScannerConfig::Defaults());
        EXPECT_EQ(RestoreMachineState(machine, 0), TakeUpResult::Ignored) << file.substr(0, 60);
        EXPECT_EQ(machine.Register(0x29), 0);
        // Closing it leaves its own state in the file's place.
        ASSERT_TRUE(SaveMachineState(machine, 0));
        MachineStateRecord r;
        EXPECT_TRUE(DecodeMachineState(ReadText(path), r));
        EXPECT_EQ(r.machine, IdentityOf(machine, 0));
    }
}

TEST(MachineState, WithoutARuntimeFolderNothingIsKept) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string runtime = saved ? saved : "";
    for (const char* value : {"", "relative/run"}) {
        setenv("XDG_RUNTIME_DIR", value, 1);
        EXPECT_EQ(MachineStatePath(0), "");
        VirtualScanner machine(VirtualScannerConfig::Defaults());
        EXPECT_FALSE(SaveMachineState(machine, 0));
        EXPECT_EQ(RestoreMachineState(machine, 0), TakeUpResult::None);
    }
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

// The service's machines beside the first each keep a file of their own, written when
// their device is closed.
TEST(MachineState, EachVirtualScannerKeepsItsOwnFile) {
    setenv("LUMIKIT_VIRTUAL_SCANNERS", "3", 1);
    auto service = CreateVirtualDeviceService();
    for (int index : {1, 2}) {
        std::remove(MachineStatePath(index).c_str());
        auto device = service->CreateDevice("pictaro" + std::to_string(index));
        ASSERT_TRUE(device);
        const uint8_t write[] = {0x00, 0x7E, 0x00, 0x01, uint8_t(0x40 + index)};  // 0x7E = 0x41 or 0x42
        ASSERT_TRUE(device->RawWrite(write, sizeof write));
        EXPECT_FALSE(Exists(MachineStatePath(index)));
    }
    for (int index : {1, 2}) {
        MachineStateRecord r;
        ASSERT_TRUE(DecodeMachineState(ReadText(MachineStatePath(index)), r)) << index;
        EXPECT_EQ(r.machine.index, index);
        EXPECT_EQ(r.machine.seed, VirtualScannerConfig::Defaults().seed + uint64_t(index));
        EXPECT_EQ(r.state.registers[0x7E], 0x40 + index);
    }
    unsetenv("LUMIKIT_VIRTUAL_SCANNERS");
}

// Within one program the machine lives on between devices; the lamp timer still runs
// while no device is open. A timer of 0 has always run out.
TEST(MachineState, WithinAProgramTheLampGoesOffOnceTheTimerRanOut) {
    for (const char* timer : {"60", "0"}) {
        SCOPED_TRACE(timer);
        const int index = timer[0] == '0' ? 3 : 2;  // machines of their own, made with the timer set
        setenv("LUMIKIT_VIRTUAL_SCANNERS", "4", 1);
        setenv("LUMIKIT_VIRTUAL_LAMP_TIMER", timer, 1);
        auto service = CreateVirtualDeviceService();
        const std::string name = "pictaro" + std::to_string(index);
        {
            auto device = service->CreateDevice(name);
            ASSERT_TRUE(device);
            const uint8_t lit[] = {0x02, 0x29, 0x00, 0x01, 0x01, 0x02, 0x2C,
                                   0x00, 0x04, 0x00, 0x01, 0x3F, 0xFF};
            ASSERT_TRUE(device->RawWrite(lit, sizeof lit));
        }
        auto device = service->CreateDevice(name);
        ASSERT_TRUE(device);
        const uint8_t ask[] = {0x01, 0x29, 0x00, 0x01};
        uint8_t mode = 0xEE;
        uint32_t got = 0;
        ASSERT_TRUE(device->RawWrite(ask, sizeof ask));
        ASSERT_TRUE(device->RawRead(&mode, 1, got));
        ASSERT_EQ(got, 1u);
        EXPECT_EQ(mode, timer[0] == '0' ? 0 : 1);
    }
    unsetenv("LUMIKIT_VIRTUAL_SCANNERS");
    unsetenv("LUMIKIT_VIRTUAL_LAMP_TIMER");
}

}  // namespace
}  // namespace lumikit::virt
