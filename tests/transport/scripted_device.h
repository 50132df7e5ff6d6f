// Test doubles for the device seam: a device that records every call and serves
// scripted reads and failures, and a service that lists scripted devices.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/device.h"

namespace lumikit::transport::testing {

class ScriptedDevice : public Device {
public:
    // One scripted raw read: fails, or delivers `count` bytes (-1: all that is asked).
    struct ReadStep {
        bool ok = true;
        int count = -1;
    };

    // Calls in order: "lock", "unlock", "write", "read", "reset".
    std::vector<std::string> calls;
    std::vector<std::vector<uint8_t>> writes;
    std::vector<uint32_t> readSizes;  // bytes asked for by each raw read
    std::deque<ReadStep> reads;       // unscripted reads deliver everything asked
    bool lockFails = false;
    int failWriteNumber = -1;  // the n-th raw write (0-based) fails
    bool resetFails = false;
    bool throwOnWrite = false;
    std::shared_ptr<bool> destroyed = std::make_shared<bool>(false);

    // Served bytes are a running counter, so a buffer shows what arrived and where.
    uint8_t nextByte = 0;

    ~ScriptedDevice() override { *destroyed = true; }

    bool Lock(uint32_t timeoutMs) override {
        lastTimeoutMs = timeoutMs;
        calls.push_back(lockFails ? "lock-timeout" : "lock");
        return !lockFails;
    }
    void Unlock() override { calls.push_back("unlock"); }
    bool RawWrite(const uint8_t* data, uint32_t length) override {
        calls.push_back("write");
        if (throwOnWrite) throw std::runtime_error("device error");
        const int number = static_cast<int>(writes.size());
        writes.emplace_back(data, data + length);
        return number != failWriteNumber;
    }
    bool RawRead(uint8_t* buffer, uint32_t length, uint32_t& received) override {
        calls.push_back("read");
        readSizes.push_back(length);
        ReadStep step;
        if (!reads.empty()) {
            step = reads.front();
            reads.pop_front();
        }
        received = 0;
        if (!step.ok) return false;
        received = step.count < 0 ? length : std::min<uint32_t>(length, static_cast<uint32_t>(step.count));
        for (uint32_t i = 0; i < received; ++i) buffer[i] = nextByte++;
        return true;
    }
    bool Reset() override {
        calls.push_back("reset");
        return !resetFails;
    }

    uint32_t lastTimeoutMs = 0;
};

class ScriptedService : public DeviceService {
public:
    std::vector<DeviceInfo> devices;
    bool listFails = false;
    std::set<std::string> creationFails;  // internal names whose creation fails
    std::vector<std::string> created;     // every CreateDevice asked for, in order
    int listCalls = 0;
    // The devices handed out, by internal name (owned by whoever received them).
    std::map<std::string, ScriptedDevice*> opened;
    std::shared_ptr<bool> destroyed = std::make_shared<bool>(false);

    ~ScriptedService() override { *destroyed = true; }

    bool ListDevices(std::vector<DeviceInfo>& out) override {
        ++listCalls;
        if (listFails) return false;
        out.insert(out.end(), devices.begin(), devices.end());
        return true;
    }
    std::unique_ptr<Device> CreateDevice(const std::string& internalName) override {
        created.push_back(internalName);
        if (creationFails.count(internalName)) return nullptr;
        auto device = std::make_unique<ScriptedDevice>();
        opened[internalName] = device.get();
        return device;
    }
};

}  // namespace lumikit::transport::testing
