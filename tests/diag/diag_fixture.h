// The measurements on the virtual scanner: the diagnostics target on its glass, and a
// fresh, connected scanner per run with the artefacts asked for.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "diag/diag_target.h"
#include "hwapi/hwapi_fixture.h"
#include "lumikit/diag.h"

namespace lumikit::testing {

class DiagScanTest : public HwapiTest {
public:
    void SetUp() override {
        HwapiTest::SetUp();
        ASSERT_TRUE(diag::DiagTarget::Write(Path("target.bmp")));
        for (const char* name : {"PictaroM470C.ini", "PictaroM470CR.ini"}) m_shipped[name] = ReadFile(name);
        std::filesystem::create_directory(m_dir / "scans");
    }

    // A freshly plugged scanner with the target on the glass, the given noise seed and
    // settings ("jitter=0.5", "speck=glass:1200", "flicker=0.03"), connected.
    void Fresh(uint64_t seed, const std::string& settings = "") {
        hwapi::DeviceManager().Disconnect();
        for (auto& [name, text] : m_shipped) WriteFile(name, text);
        virt::VirtualScannerConfig config = virt::VirtualScannerConfig::Defaults();
        std::string error;
        ASSERT_TRUE(virt::VirtualScannerConfig::ParseSettings(
            "glass=" + Path("target.bmp") + "\nseed=" + std::to_string(seed) + "\n" + settings, config,
            error))
            << error;
        virt::Clock().Advance(1000 - virt::Clock().NowMicros() % 1000);
        Plug(config);
        engine::SetFirstHomePending(true);
        ASSERT_EQ(SH_ConnectScannerAuto(), 1);
    }

    // Where the scans go: a folder of their own, so the marked copies land there.
    std::string ScanPath(const char* name = "scan.bmp") const { return (m_dir / "scans" / name).string(); }
    bool Exists(const std::string& path) const { return std::filesystem::exists(path); }

    std::map<std::string, std::string> m_shipped;
};

}  // namespace lumikit::testing
