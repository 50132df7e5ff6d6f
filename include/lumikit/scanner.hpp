// lumikit/scanner.hpp: the scanner interface of lumikit/scanner.h for C++ (C++20).
//
// The same calls, owned and checked: a Context lists the scanners and opens one; a
// Device (move-only) closes its scanner when it goes; every failure throws
// lumikit::Error, which carries the lk_status and the message lk_last_error (or, for a
// device that could not be opened, lk_context_last_error) gave. Header only: it adds no
// symbol to the library and links with -llumikit as the C interface does.
//
//     lumikit::Context ctx;
//     lumikit::Device dev = ctx.open();                 // the first scanner found
//     dev.set("mode", "Gray");
//     dev.set("resolution", 150);
//     const lumikit::Parameters p = dev.parameters();
//     std::vector<std::byte> page(std::size_t(p.height) * p.bytes_per_line);
//     dev.start([](std::string_view phase, double f) { ... });
//     std::size_t at = 0;
//     while (std::size_t lines = dev.read(std::span(page).subspan(at)))
//         at += lines * p.bytes_per_line;
//
// The threading rules are those of the C interface: one thread uses a Device at a time,
// cancel() may be called from any thread; several Devices scan at once, each in its own
// thread. The progress function runs inside start() and read(), on their thread. If it
// throws, the scan is cancelled and the exception comes out of that start() or read().
#pragma once

#if __cplusplus < 202002L
#error "lumikit/scanner.hpp needs C++20 (std::span); from C++17 or C use lumikit/scanner.h"
#endif

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumikit/scanner.h"

namespace lumikit {

// A failed call: status() is the C interface's code, what() the message that says
// what went wrong (the status's fixed text when the library gave none).
class Error : public std::runtime_error {
public:
    Error(lk_status status, const std::string& message)
        : std::runtime_error(message.empty() ? lk_strerror(status) : message), m_status(status) {}
    lk_status status() const noexcept { return m_status; }

private:
    lk_status m_status;
};

struct DeviceInfo {
    std::string name;    // what Context::open takes
    std::string vendor;  // "Korvane"
    std::string model;   // "Pictaro M470C"
    std::string bus;     // "usb:1-4.2", or the name of a virtual scanner
    bool is_virtual = false;
};

// One option: type "enum", "int", "float" or "bool"; constraint "a|b|c", "lo..hi" or
// "yes|no"; value the current one.
struct OptionInfo {
    std::string name, type, constraint, value;
};

using Parameters = lk_parameters;

// phase "warm-up", "calibrate" or "scan"; fraction 0 ... 1 within the phase.
using Progress = std::function<void(std::string_view phase, double fraction)>;

namespace detail {

inline std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

// A number as the C interface reads it: decimal point '.', whatever the locale.
template <typename T>
std::string NumberText(T value) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    if (r.ec != std::errc()) throw Error(LK_E_INVALID, "the number does not fit an option value");
    return std::string(buf, r.ptr);
}

}  // namespace detail

class Device {
public:
    Device(Device&&) noexcept = default;
    Device& operator=(Device&&) noexcept = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device() = default;

    // The handle of the C interface, for a call this layer does not wrap.
    lk_device* native() const noexcept { return m_state->dev; }
    // The scanner's name as Context::open takes it (the one found, when none was asked for).
    std::string name() const { return lk_device_name(native()); }

    std::vector<OptionInfo> options() const {
        std::vector<OptionInfo> all;
        const std::size_t n = lk_option_count(native());
        for (std::size_t i = 0; i < n; ++i) {
            const char *name = nullptr, *type = nullptr, *constraint = nullptr, *value = nullptr;
            check(lk_option_describe(native(), i, &name, &type, &constraint, &value));
            all.push_back(
                {detail::Text(name), detail::Text(type), detail::Text(constraint), detail::Text(value)});
        }
        return all;
    }
    // One option by name; Error LK_E_INVALID when there is none of that name.
    OptionInfo option(std::string_view name) const {
        for (OptionInfo& o : options())
            if (o.name == name) return std::move(o);
        throw Error(LK_E_INVALID, "no option " + std::string(name));
    }

    // A value in the option's string form: "Color", "300", "12.5", "yes".
    void set(const std::string& name, const std::string& value) {
        check(lk_set_option(native(), name.c_str(), value.c_str()));
    }
    void set(const std::string& name, const char* value) { set(name, std::string(value ? value : "")); }
    // A number or a bool, written as the option reads it (bool: "yes" / "no").
    template <typename T>
    requires std::is_arithmetic_v<T>
    void set(const std::string& name, T value) {
        if constexpr (std::is_same_v<T, bool>)
            set(name, std::string(value ? "yes" : "no"));
        else
            set(name, detail::NumberText(value));
    }

    Parameters parameters() const {
        Parameters p{};
        check(lk_get_parameters(native(), &p));
        return p;
    }

    // Sets the scan up (lamp, calibration); progress, when given, is told how far, also
    // during the reads that follow.
    void start(Progress progress = {}) {
        m_state->progress = std::move(progress);
        m_state->failure = nullptr;
        call(lk_start(native(), m_state->progress ? &State::Report : nullptr, m_state.get()));
        m_state->bytes_per_line = std::size_t(parameters().bytes_per_line);
    }

    // Whole lines into buf, as many as fit; the number of lines, 0 once every line was
    // delivered (the scan is then over). Error LK_E_INVALID when not even one line fits.
    std::size_t read(std::span<std::byte> buf) {
        const std::size_t bpl = m_state->bytes_per_line;
        if (bpl == 0) throw Error(LK_E_INVALID, "read before start");
        if (buf.size() < bpl) throw Error(LK_E_INVALID, "the buffer holds less than one line");
        std::size_t lines = 0;
        const lk_status s =
            lk_read(native(), reinterpret_cast<unsigned char*>(buf.data()), buf.size() / bpl, &lines);
        call(s);
        if (s == LK_EOF) m_state->bytes_per_line = 0;
        return s == LK_EOF ? 0 : lines;
    }
    std::size_t read(std::span<unsigned char> buf) { return read(std::as_writable_bytes(buf)); }

    // The whole image of one scan, lines top first, bytes_per_line bytes each.
    std::vector<std::byte> scan(Progress progress = {}) {
        const Parameters p = parameters();
        const std::size_t bpl = std::size_t(p.bytes_per_line);
        std::vector<std::byte> image(std::size_t(p.height) * bpl);
        std::vector<std::byte> spare(bpl);  // for the read that tells the end
        start(std::move(progress));
        std::size_t at = 0;
        for (;;) {
            std::span<std::byte> room = std::span(image).subspan(at, std::min(64 * bpl, image.size() - at));
            if (room.empty()) room = spare;
            const std::size_t lines = read(room);
            if (lines == 0) break;
            if (room.data() != spare.data()) at += lines * bpl;
        }
        image.resize(at);
        return image;
    }

    // Ends the scan in progress: its next read throws Error LK_E_CANCELLED. Any thread.
    void cancel() noexcept { lk_cancel(native()); }

    // What the last failure was, in words; "" when nothing failed.
    std::string last_error() const { return detail::Text(lk_last_error(native())); }

private:
    friend class Context;

    struct State {
        lk_device* dev = nullptr;
        std::shared_ptr<lk_context> ctx;  // the context outlives its devices
        Progress progress;
        std::exception_ptr failure;  // what the progress function threw
        std::size_t bytes_per_line = 0;

        ~State() { lk_close(dev); }

        static void Report(void* user, const char* phase, double fraction) noexcept {
            auto* self = static_cast<State*>(user);
            if (self->failure) return;
            try {
                self->progress(phase ? std::string_view(phase) : std::string_view(), fraction);
            } catch (...) {
                self->failure = std::current_exception();
                lk_cancel(self->dev);
            }
        }
    };

    Device(lk_device* dev, std::shared_ptr<lk_context> ctx) : m_state(std::make_unique<State>()) {
        m_state->dev = dev;
        m_state->ctx = std::move(ctx);
    }

    void check(lk_status s) const {
        if (s != LK_OK) throw Error(s, detail::Text(lk_last_error(native())));
    }
    // A call that may have run the progress function. When that threw, the scan was
    // cancelled: it is read to its end here, so the next start() works, and the
    // exception comes out instead of the status.
    void call(lk_status s) {
        if (m_state->failure) {
            std::vector<unsigned char> line;
            while (s == LK_OK) {
                lk_parameters p{};
                lk_get_parameters(native(), &p);
                line.resize(std::size_t(std::max(p.bytes_per_line, 1)));
                std::size_t lines = 0;
                s = lk_read(native(), line.data(), 1, &lines);
            }
            m_state->bytes_per_line = 0;
            std::rethrow_exception(std::exchange(m_state->failure, nullptr));
        }
        if (s != LK_OK && s != LK_EOF) {
            m_state->bytes_per_line = 0;
            check(s);
        }
    }

    std::unique_ptr<State> m_state;
};

class Context {
public:
    Context() {
        lk_context* ctx = nullptr;
        const lk_status s = lk_context_new(&ctx);
        if (s != LK_OK) throw Error(s, {});
        m_ctx.reset(ctx, &lk_context_free);
    }

    // key "data_dir", "state_dir", "registry" or "runtime_dir", before the first
    // devices() or open(); the folders are those of the process.
    void set(const std::string& key, const std::string& value) {
        const lk_status s = lk_context_set(m_ctx.get(), key.c_str(), value.c_str());
        if (s != LK_OK) throw Error(s, "no folder " + key + ": data_dir, state_dir, registry or runtime_dir");
    }

    // The scanners attached now (maybe none).
    std::vector<DeviceInfo> devices() {
        const lk_device_info* list = nullptr;
        std::size_t count = 0;
        check(lk_list_devices(m_ctx.get(), &list, &count));
        std::vector<DeviceInfo> all;
        for (std::size_t i = 0; i < count; ++i)
            all.push_back({detail::Text(list[i].name), detail::Text(list[i].vendor),
                           detail::Text(list[i].model), detail::Text(list[i].bus), list[i].is_virtual != 0});
        return all;
    }

    // The first scanner found, or the one of that name (Error LK_E_NO_DEVICE when none).
    Device open() { return openNamed(nullptr); }
    Device open(const std::string& name) { return openNamed(name.c_str()); }

private:
    Device openNamed(const char* name) {
        lk_device* dev = nullptr;
        check(lk_open(m_ctx.get(), name, &dev));
        return Device(dev, m_ctx);
    }
    void check(lk_status s) {
        if (s != LK_OK) throw Error(s, detail::Text(lk_context_last_error(m_ctx.get())));
    }

    std::shared_ptr<lk_context> m_ctx;
};

}  // namespace lumikit
