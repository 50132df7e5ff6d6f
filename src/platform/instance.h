// Per-scanner state inside one process.
//
// The layers keep their working state (the transport, the engine's memory of the chip,
// the device manager, the image chain) as objects of the process: those belong to the
// default scanner, the one the SH_ and SS_ functions drive. A handle of the scanner
// interface owns an Instance of its own; a thread that works for the handle enters it
// for the length of the call (InstanceScope), and every layer then finds its objects in
// the instance instead. One thread works in an instance at a time, so the instance
// itself needs no lock; two instances share nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace lumikit::platform {

class Instance {
public:
    Instance() = default;
    // Objects go in the reverse order they were made: the ones made first (the lower
    // layers, see InstanceScope's users) outlive those that use them.
    ~Instance() {
        for (auto it = m_slots.rbegin(); it != m_slots.rend(); ++it) it->reset();
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // This instance's T, made on first use.
    template <class T>
    T& Get() {
        const size_t id = SlotId<T>();
        if (m_index.size() <= id) m_index.resize(id + 1, kNone);
        if (m_index[id] == kNone) {
            m_index[id] = m_slots.size();
            m_slots.push_back(std::make_shared<T>());
        }
        return *static_cast<T*>(m_slots[m_index[id]].get());
    }

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);
    static size_t NextSlotId() {
        static std::atomic<size_t> next{0};
        return next++;
    }
    template <class T>
    static size_t SlotId() {
        static const size_t id = NextSlotId();
        return id;
    }
    std::vector<size_t> m_index;                 // slot id -> position in m_slots
    std::vector<std::shared_ptr<void>> m_slots;  // in the order they were made
};

// The instance the calling thread works in; null for the default scanner.
Instance* CurrentInstance();

// Enters `instance` (null: the default scanner) until the scope ends.
class InstanceScope {
public:
    explicit InstanceScope(Instance* instance);
    ~InstanceScope();
    InstanceScope(const InstanceScope&) = delete;
    InstanceScope& operator=(const InstanceScope&) = delete;

private:
    Instance* m_previous;
};

// The current instance's T, or `processObject` for the default scanner.
template <class T>
T& InstanceLocal(T& processObject) {
    Instance* instance = CurrentInstance();
    return instance != nullptr ? instance->Get<T>() : processObject;
}

}  // namespace lumikit::platform
