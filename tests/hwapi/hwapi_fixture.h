// The hardware interface on a fresh virtual scanner, with no device object at start.
#pragma once

#include "engine/device_fixture.h"
#include "hwapi/device_manager.h"
#include "lumikit/hwapi.h"

namespace lumikit::testing {

class HwapiTest : public ScannerTest {
public:
    void SetUp() override {
        hwapi::DeviceManager().Disconnect();
        ScannerTest::SetUp();
        // The port lock file lives in this test's directory.
        hwapi::ReopenPortLockForTesting();
    }
    void TearDown() override {
        hwapi::DeviceManager().Disconnect();
        hwapi::ReopenPortLockForTesting();
        ScannerTest::TearDown();
    }
    engine::CLM9831* Device() { return hwapi::DeviceManager().Device(); }
    uint64_t Transfers() { return Scanner().Counters().transfers; }
};

}  // namespace lumikit::testing
