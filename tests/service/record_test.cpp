// The scan settings record: defaults, repair and the dry run.
#include <gtest/gtest.h>

#include <cstring>

#include "service/service_fixture.h"
#include "service/service_state.h"

namespace lumikit::testing {
namespace {

// Exercises the settings record through the service calls that fill in defaults, repair a record
// in place and work out the image layout without scanning. Tests that need a scanner call
// ConnectService first; the others leave it out to pin down the fallback values and the refusal.
// The dry run is also checked through the globals g_scanStruct and g_dibRaw, which hold the
// service's working record and the raw line format.
class RecordTest : public ServiceTest {};

TEST_F(RecordTest, DefaultsOverwriteEveryServiceField) {
    ASSERT_TRUE(ConnectService());
    ScanStruct s;
    // A nonzero fill exposes any field the defaults call leaves unwritten; a zeroed record would
    // hide it.
    std::memset(&s, 0xAB, sizeof(s));
    short value = 7;
    EXPECT_EQ(SS_GetDefaultScanStruct(&value, &s), 1);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(+s.sh.nScanMode, 0);
    EXPECT_EQ(+s.sh.nThreshold, 128);
    EXPECT_EQ(+s.sh.nResolution, SH_GetCaps()->nXResolutions[0]);
    EXPECT_EQ(+s.bPixelCalib, 1);
    EXPECT_EQ(+s.bNoRGBCorrect, 1);
    EXPECT_TRUE(s.pHTUserPattern == nullptr);
    // Everything else of the service part is zero.
    ScanStruct expect = s;
    // The copy keeps the leading SHScanParam part of s, so that part always compares equal and
    // only the bytes behind it are tested. This relies on sh being the first member, and padding
    // counts too.
    std::memset(reinterpret_cast<char*>(&expect) + sizeof(SHScanParam), 0,
                sizeof(ScanStruct) - sizeof(SHScanParam));
    expect.bPixelCalib = 1;
    expect.bNoRGBCorrect = 1;
    EXPECT_EQ(std::memcmp(&s, &expect, sizeof(s)), 0);
}

TEST_F(RecordTest, DefaultsWithoutScannerStillSucceed) {
    ScanStruct s{};
    short value = 7;
    EXPECT_EQ(SS_GetDefaultScanStruct(&value, &s), 1);
    EXPECT_EQ(+s.bPixelCalib, 1);
    EXPECT_EQ(+s.sh.nResolution, 300);  // the built-in capability record
    EXPECT_EQ(SS_GetSafeScanStruct(&s), 1);
    // Null pointers still count as success here, whereas SS_CalcScanInfo returns 0 for a null
    // record.
    EXPECT_EQ(SS_GetDefaultScanStruct(nullptr, nullptr), 1);
    EXPECT_EQ(SS_GetSafeScanStruct(nullptr), 1);
}

TEST_F(RecordTest, RepairClearsEqualisationAndInvertsA5Film) {
    ASSERT_TRUE(ConnectService());
    struct Case {
        short attachment;
        // Only attachment 3 forces inversion on: 0 becomes 1 there, while 0 and 4 keep what the
        // caller set. The 9 is out of range and must come back within 0 to 4.
        int invertIn, invertOut;
    } cases[] = {{0, 0, 0}, {0, 1, 1}, {3, 0, 1}, {3, 1, 1}, {4, 0, 0}, {4, 1, 1}, {9, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attachment);
        ScanStruct s = Record(0, 300, {1, 1, 2, 2});
        s.sh.nAttachment = c.attachment;
        s.bInvert = c.invertIn;
        s.bHistoEqualize = 1;
        s.bToneAdjust = 1;
        // Distinct nonzero values show that the repair leaves tone, gamma and filter settings
        // alone.
        s.nGamma[2] = 17;
        s.nFilter = 3;
        EXPECT_EQ(SS_GetSafeScanStruct(&s), 1);
        EXPECT_EQ(+s.bHistoEqualize, 0);
        EXPECT_EQ(+s.bInvert, c.invertOut);
        EXPECT_EQ(+s.bToneAdjust, 1);
        EXPECT_EQ(+s.nGamma[2], 17);
        EXPECT_EQ(+s.nFilter, 3);
        EXPECT_GE(+s.sh.nAttachment, 0);
        EXPECT_LE(+s.sh.nAttachment, 4);
    }
}

TEST_F(RecordTest, DryRunKeepsTheCallersRecordAndDropsAnUnlistedAttachment) {
    ASSERT_TRUE(ConnectService());
    ScanStruct s = Record(3, 300, {1, 1, 2, 1.5});
    s.sh.nAttachment = 2;  // a slide kit this scanner does not list
    s.bHistoEqualize = 1;
    s.nReserved2 = s.nReserved3 = 9;
    const ScanStruct copy = s;
    BITMAPINFOHEADER info{};
    long line = 0;
    ASSERT_EQ(SS_CalcScanInfo(&s, &info, &line), 1);
    EXPECT_EQ(std::memcmp(&s, &copy, sizeof(s)), 0);
    EXPECT_EQ(+g_scanStruct.sh.nAttachment, 0);
    // Equalisation is asked of the chain, as the scan will do it; the caller's record is untouched.
    EXPECT_EQ(+g_scanStruct.bHistoEqualize, 1);
    // The caller's reserved fields still hold 9, so these zeros belong to the working copy alone.
    EXPECT_EQ(+g_scanStruct.nReserved2, 0);
    EXPECT_EQ(+g_scanStruct.nReserved3, 0);
    // Halftone: 1-bit lines made from grey ones.
    EXPECT_EQ(info.biBitCount, 1);
    EXPECT_EQ(g_dibRaw.GetNBit(), 8);
    // Lines are padded to whole 32-bit words: 300 one-bit pixels give 331 / 32 = 10 words, or 40
    // bytes.
    EXPECT_EQ(line, long((info.biWidth + 31) / 32 * 4));
    EXPECT_EQ(SS_GetErrCode(), 0);
}

TEST_F(RecordTest, DryRunWithoutScannerIsRefused) {
    ScanStruct s{};
    SS_GetDefaultScanStruct(nullptr, &s);
    BITMAPINFOHEADER info{};
    // Starting from 5 proves that a refused call clears its outputs.
    info.biWidth = info.biHeight = 5;
    long line = 5;
    EXPECT_EQ(SS_CalcScanInfo(&s, &info, &line), 0);
    EXPECT_EQ(SS_GetErrCode(), -1);
    EXPECT_EQ(info.biWidth, 0);
    EXPECT_EQ(info.biHeight, 0);
    EXPECT_EQ(line, 0);
    EXPECT_EQ(SS_CalcScanInfo(nullptr, &info, &line), 0);
}

}  // namespace
}  // namespace lumikit::testing
