// Puts a set of shadow registers back when a scope ends, on every path out of it.
//
// Calibration and measurement scans borrow registers of the scan being set up (its
// window, start of scan, pause limit, motor bit); whichever way they end, success or
// failure, the scan's values must be there again for what follows.
#pragma once

#include <cassert>
#include <cstdint>
#include <initializer_list>

#include "chip/lm9831_registers.h"

namespace lumikit::engine {

class ShadowRestore {
public:
    static constexpr int kMaxRegisters = 16;

    // Saves the listed registers of `shadow` (a 16-bit value lists both of its
    // registers), at most kMaxRegisters of them.
    ShadowRestore(uint8_t (&shadow)[chip::kRegisterCount], std::initializer_list<int> registers)
        : m_shadow(shadow) {
        assert(registers.size() <= kMaxRegisters);
        for (int reg : registers) {
            if (reg < 0 || reg >= chip::kRegisterCount || m_count == kMaxRegisters) continue;
            m_register[m_count] = reg;
            m_saved[m_count] = shadow[reg];
            ++m_count;
        }
    }
    ~ShadowRestore() {
        for (int i = 0; i < m_count; ++i) m_shadow[m_register[i]] = m_saved[i];
    }
    ShadowRestore(const ShadowRestore&) = delete;
    ShadowRestore& operator=(const ShadowRestore&) = delete;

    // The value `reg` had when the guard was made (0 for a register it does not hold).
    uint8_t Saved(int reg) const {
        for (int i = 0; i < m_count; ++i)
            if (m_register[i] == reg) return m_saved[i];
        return 0;
    }

private:
    uint8_t* m_shadow;
    int m_register[kMaxRegisters] = {};
    uint8_t m_saved[kMaxRegisters] = {};
    int m_count = 0;
};

}  // namespace lumikit::engine
