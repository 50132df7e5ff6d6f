// A scanner on the desk for engine and hardware-interface tests: a fresh virtual
// scanner, the shipped settings copied into a private data directory (so tests may
// edit them and run in parallel), and that directory as the current directory (where
// the engine log goes) and as the home of the port lock file.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "engine/lm9831.h"
#include "engine/log.h"
#include "engine/settings.h"
#include "virtual/virtual_scanner.h"

namespace lumikit::testing {

class ScannerTest : public ::testing::Test {
public:
    void SetUp() override {
        namespace fs = std::filesystem;
        char pattern[] = "/tmp/lk-spine-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        for (const auto& entry : fs::directory_iterator(fs::path(LUMIKIT_SOURCE_DIR) / "data")) {
            const auto ext = entry.path().extension();
            if (entry.is_regular_file() && (ext == ".ini" || ext == ".dat" || ext == ".txt") &&
                entry.path().filename() != "CMakeLists.txt")
                fs::copy_file(entry.path(), m_dir / entry.path().filename());
        }
        m_oldCwd = fs::current_path();
        fs::current_path(m_dir);
        setenv("LUMIKIT_DATA_DIR", m_dir.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
        setenv("LUMIKIT_DEVICE", "virtual", 1);
        Plug(virt::VirtualScannerConfig::Defaults());
        engine::SetFirstHomePending(true);
        engine::SetEngineRoot(engine::kBaseRoot);
        engine::ResetEngineLogForTesting();
    }

    void TearDown() override {
        std::error_code ec;
        std::filesystem::current_path(m_oldCwd, ec);
        std::filesystem::remove_all(m_dir, ec);
    }

    // A device object made as the device manager makes it, probed and connected.
    std::unique_ptr<engine::CLM9831> Connect() {
        auto dev = std::make_unique<engine::CLM9831>(Path("qzdrv.ini").c_str());
        EXPECT_EQ(dev->IsScannerOn(0, 0), 1);
        EXPECT_EQ(dev->ConnectScanner(1), 1);
        return dev;
    }

    // A scan request: mode, resolution and the area in inches from the scan origin.
    static SHScanParam Request(int mode, int dpi, float left, float top, float right, float bottom,
                               int channel = 2) {
        SHScanParam p{};
        p.bWordAlign = 1;
        p.bLampOn = 1;
        p.bMotorOn = 1;
        p.nScanMode = static_cast<int16_t>(mode);
        p.nResolution = static_cast<int16_t>(dpi);
        p.nImgChannel = static_cast<int16_t>(channel);
        p.nThreshold = 128;
        p.fLeft = left;
        p.fTop = top;
        p.fRight = right;
        p.fBottom = bottom;
        return p;
    }

    // Attaches a new virtual scanner built from `config`.
    void Plug(const virt::VirtualScannerConfig& config) { virt::Configure(config); }
    virt::VirtualScanner& Scanner() { return *virt::ActiveScanner(); }

    // Sets [section] key=value in a settings file of the private data directory.
    void SetIni(const std::string& file, const char* section, const char* key, const std::string& value) {
        engine::WriteSettingString("Software\\lumikit-tests\\none\\", section, key, value.c_str(),
                                   Path(file).c_str());
    }
    void WriteFile(const std::string& file, const std::string& text) {
        std::ofstream(Path(file), std::ios::binary | std::ios::trunc) << text;
    }
    std::string ReadFile(const std::string& file) {
        std::ifstream in(Path(file), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string Path(const std::string& file) const { return (m_dir / file).string(); }

    // Virtual milliseconds since the machine's clock started.
    static double NowMs() { return static_cast<double>(virt::Clock().NowMicros()) / 1000.0; }

    std::filesystem::path m_dir;
    std::filesystem::path m_oldCwd;
};

}  // namespace lumikit::testing
