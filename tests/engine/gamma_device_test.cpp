// The device object's gamma tables on the virtual scanner: where the stored tables come
// from at connection, what an application may load, and when the chip's gamma memory is
// written again.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/calibration.h"
#include "engine/device_fixture.h"
#include "engine/gamma.h"

namespace lumikit::testing {
namespace {

using engine::CLM9831;
using engine::kGammaEntries;

class GammaDeviceTest : public ScannerTest {
protected:
    uint64_t Writes() { return Scanner().Counters().writes; }

    // The stored tables (red, green, blue) as a scan sends them to the chip. A linear
    // download goes first, so that the stored ones are really written and not skipped
    // as already there.
    std::array<std::vector<uint8_t>, 3> Stored(CLM9831& dev) {
        EXPECT_EQ(dev.SendGammaTables(0, 0, 1, 0, 0, 0, 1.0), 1);
        EXPECT_EQ(dev.SendGammaTables(0, 0, 3, 0, 0, 0, 0), 1);
        return {Scanner().Memory(engine::kGammaMemory, 0), Scanner().Memory(engine::kGammaMemory, 1),
                Scanner().Memory(engine::kGammaMemory, 2)};
    }
};

TEST_F(GammaDeviceTest, StoredTablesFromSettingsOrTheGammaFile) {
    const std::string gam = Path("PictaroM470C.gam");
    // Off: identity, and no file appears.
    SetIni("PictaroM470C.ini", "Calibration", "GammaFile_On", "0");
    {
        auto dev = Connect();
        const auto t = Stored(*dev);
        EXPECT_EQ(t[0][15], 0);
        EXPECT_EQ(t[1][4095], 255);
        EXPECT_FALSE(std::ifstream(gam).good());
    }
    // On, file missing: the identity is written for editing ...
    SetIni("PictaroM470C.ini", "Calibration", "GammaFile_On", "1");
    {
        auto dev = Connect();
        EXPECT_EQ(Stored(*dev)[2][4095], 255);
        std::ifstream in(gam);
        std::string header;
        ASSERT_TRUE(std::getline(in, header));
        EXPECT_EQ(header, ";Gamma Data (idx, red, green, blue)");
    }
    // ... and an edited file is what the next connection uses.
    WriteFile("PictaroM470C.gam", "  0x10 1 2 3\n4095 7 8 9\n");
    {
        auto dev = Connect();
        const auto t = Stored(*dev);
        EXPECT_EQ(t[0][16], 1);
        EXPECT_EQ(t[2][16], 3);
        EXPECT_EQ(t[1][4095], 8);
        EXPECT_EQ(t[0][2000], 0);  // not in the file
    }
    // Computed from the gamma keys, per channel, and the file rewritten with them.
    SetIni("PictaroM470C.ini", "Calibration", "GammaFile_On", "2");
    SetIni("PictaroM470C.ini", "Calibration", "RGamma", "10");
    SetIni("PictaroM470C.ini", "Calibration", "BGamma", "-10");
    {
        auto dev = Connect();
        const auto t = Stored(*dev);
        EXPECT_EQ(t[0][1024], 127);
        EXPECT_EQ(t[1][1024], 64);  // gamma 0: the identity
        EXPECT_EQ(t[2][1024], 15);
        uint8_t r[kGammaEntries], g[kGammaEntries], b[kGammaEntries];
        ASSERT_TRUE(engine::ReadGammaFileTables(gam.c_str(), r, g, b));
        EXPECT_EQ(r[1024], 127);
        EXPECT_EQ(b[1024], 15);
    }
}

TEST_F(GammaDeviceTest, DownLoadGammaChecksTheSize) {
    auto dev = Connect();
    std::vector<uint8_t> tables(3 * kGammaEntries + 2);
    for (size_t i = 0; i < tables.size(); ++i) tables[i] = static_cast<uint8_t>(i / 7);
    const uint64_t writes = Writes();
    for (int size : {12291, 4096, 0, -12288}) EXPECT_EQ(dev->DownLoadGamma(tables.data(), size), 0) << size;
    EXPECT_EQ(Writes(), writes);
    EXPECT_EQ(Stored(*dev)[0][100], 100 / 16);  // unchanged
    const uint64_t stored = Writes();
    EXPECT_EQ(dev->DownLoadGamma(tables.data(), 12289), 1);
    EXPECT_EQ(Writes(), stored);  // stored only; the chip gets them at the next scan
    const auto t = Stored(*dev);
    EXPECT_EQ(t[0][100], 100 / 7);
    EXPECT_EQ(t[2][0], static_cast<uint8_t>((2 * kGammaEntries) / 7));
}

TEST_F(GammaDeviceTest, DownloadsAreSkippedOnlyWhenTheChipHoldsTheSame) {
    auto dev = Connect();
    auto sendLinear = [&](double gain) {
        const uint64_t before = Writes();
        EXPECT_EQ(dev->SendGammaTables(0, 0, 1, 0, 0, 0, gain), 1);
        return Writes() - before;
    };
    EXPECT_GT(sendLinear(1.0), 0u);
    EXPECT_EQ(sendLinear(1.0), 0u);
    EXPECT_GT(sendLinear(1.0000001), 0u);
    EXPECT_EQ(Scanner().Memory(engine::kGammaMemory, 2)[4095], 255);

    // Line art: threshold tables from the stored ones; a second line-art download is
    // skipped whatever its threshold, until a download of another kind came between.
    const uint64_t before = Writes();
    EXPECT_EQ(dev->SendGammaTables(2, 128, 3, 0, 0, 0, 0), 1);
    EXPECT_GT(Writes(), before);
    EXPECT_EQ(Scanner().Memory(engine::kGammaMemory, 0)[128 * 16], 0xFF);
    const uint64_t again = Writes();
    EXPECT_EQ(dev->SendGammaTables(2, 200, 3, 0, 0, 0, 0), 1);
    EXPECT_EQ(Writes(), again);
    EXPECT_EQ(dev->SendGammaTables(0, 128, 3, 0, 0, 0, 0), 1);  // stored tables
    EXPECT_GT(Writes(), again);
    EXPECT_EQ(Scanner().Memory(engine::kGammaMemory, 0)[128 * 16], 128);

    // A download that fails part-way leaves the chip's memory unknown (here red holds
    // the new ramp, green and blue the old): the previous request is sent again, not
    // skipped as if the chip still held it.
    EXPECT_GT(sendLinear(1.0), 0u);
    virt::VirtualFaults faults;
    faults.failTransfer = static_cast<uint32_t>(Scanner().Counters().transfers + 6);
    Scanner().SetFaults(faults);
    EXPECT_EQ(dev->SendGammaTables(0, 0, 1, 0, 0, 0, 2.0), 0);
    Scanner().SetFaults({});
    EXPECT_EQ(Scanner().Memory(engine::kGammaMemory, 0)[16], 2);
    EXPECT_GT(sendLinear(1.0), 0u);
    EXPECT_EQ(Scanner().Memory(engine::kGammaMemory, 0)[16], 1);
}

TEST_F(GammaDeviceTest, ChipMemoryWritesStayInsideTheMemory) {
    auto dev = Connect();
    std::vector<uint8_t> data(40000, 0x5A);
    const uint64_t writes = Writes();
    EXPECT_EQ(dev->WriteChipMemory(engine::kGammaMemory, 0, data.data(), 4097), 0);
    EXPECT_EQ(dev->WriteChipMemory(engine::kShadingMemory, 1, data.data(), 32769), 0);
    EXPECT_EQ(dev->WriteChipMemory(engine::kOffsetMemory, 3, data.data(), 16), 0);
    EXPECT_EQ(dev->WriteChipMemory(3, 0, data.data(), 16), 0);
    EXPECT_EQ(Writes(), writes);  // refused before touching the chip
    EXPECT_EQ(dev->WriteChipMemory(engine::kShadingMemory, 2, data.data(), 32768), 1);
    const auto memory = Scanner().Memory(engine::kShadingMemory, 2);
    EXPECT_EQ(memory[0], 0x5A);
    EXPECT_EQ(memory[32767], 0x5A);
    EXPECT_EQ(Scanner().Memory(engine::kShadingMemory, 1)[0], 0);
}

// New stored tables reach the chip at the next download of them, also when the chip held
// the previous stored (or line-art) tables and no other download came between.
TEST_F(GammaDeviceTest, NewStoredTablesAreNotSkippedAsAlreadyThere) {
    auto dev = Connect();
    std::vector<uint8_t> tables(3 * kGammaEntries);
    for (int colorMode : {0, 2}) {
        for (int fill : {40, 90}) {
            std::fill(tables.begin(), tables.end(), static_cast<uint8_t>(fill + colorMode));
            ASSERT_EQ(dev->DownLoadGamma(tables.data(), static_cast<int>(tables.size())), 1);
            ASSERT_EQ(dev->SendGammaTables(colorMode, 64, 3, 0, 0, 0, 0), 1);
            const uint8_t want = colorMode == 2 ? (fill + colorMode >= 64 ? 0xFF : 0) : fill;
            EXPECT_EQ(Scanner().Memory(engine::kGammaMemory, 1)[100], want) << colorMode << " " << fill;
        }
    }
}

}  // namespace
}  // namespace lumikit::testing
