// The register dump that follows a log line: chip and driver values side by side.
#include <gtest/gtest.h>

#include <string>

#include "engine/device_fixture.h"

namespace lumikit::testing {
namespace {

class DumpTest : public ScannerTest {};

TEST_F(DumpTest, ShowsChipAndShadowOfEveryRegister) {
    engine::CLM9831 d(Path("PictaroM470C.ini").c_str());
    d.SetLogging(false);
    d.LoadScannerInfo();
    ASSERT_EQ(d.SetupRegisters(), 1);
    // The driver's copy differs from the chip at 0x5E (0x5D keeps its value).
    d.SetShadow16(0x5D, (d.Shadow16(0x5D) & 0xFF00u) | 0xABu);
    std::string text;
    ASSERT_TRUE(d.FormatRegisterDump(text));
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 44u);
    char first[128];
    std::snprintf(first, sizeof(first), "Reg[0x07] = 0x%02x  m_0x%02x\t\tReg[0x33] = 0x%02x  m_0x%02x\n",
                  Scanner().Register(0x07), d.Shadow()[0x07], Scanner().Register(0x33), d.Shadow()[0x33]);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), first);
    char last[128];
    std::snprintf(last, sizeof(last), "Reg[0x32] = 0x%02x  m_0x%02x\t\tReg[0x5e] = 0x%02x  m_0xab\n",
                  Scanner().Register(0x32), d.Shadow()[0x32], Scanner().Register(0x5E));
    EXPECT_NE(text.find(last), std::string::npos);

    virt::VirtualFaults f;
    f.unplugAfterTransfers = static_cast<uint32_t>(Scanner().Counters().transfers);
    Scanner().SetFaults(f);
    EXPECT_FALSE(d.FormatRegisterDump(text));
}

}  // namespace
}  // namespace lumikit::testing
