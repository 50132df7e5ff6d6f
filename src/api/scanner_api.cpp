// The C functions of lumikit/scanner.h: argument checks, the context and its device
// list, and the boundary no C++ exception crosses.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "api/scanner_handle.h"
#include "lumikit/scanner.h"
#include "platform/environment.h"
#include "transport/device_service.h"
#include "transport/sti_transport.h"

using lumikit::api::ScannerHandle;

// Owns what lk_list_devices hands out: list holds C structs whose pointers lead into the strings
// of entries, so entries must not change while list is in use. A new listing replaces both, and
// freeing the context ends them. The error text belongs to the last lk_list_devices or lk_open.
struct lk_context {
    struct Entry {
        std::string name, vendor, model, bus;
        bool isVirtual = false;
    };
    std::vector<Entry> entries;
    std::vector<lk_device_info> list;
    std::string error;
};

// The handle is filled before lk_open gives a device out, so the calls below test dev for null but
// use dev->handle without a test.
struct lk_device {
    std::unique_ptr<ScannerHandle> handle;
};

namespace {

// An exception from inside (an allocation that failed) becomes a status.
template <class F>
lk_status Guarded(F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return LK_E_NO_MEMORY;
    } catch (...) {
        return LK_E_IO;
    }
}

// The same for a call on a device, whose message then says so.
template <class F>
lk_status GuardedOn(ScannerHandle& h, F&& f) {
    const lk_status s = Guarded(std::forward<F>(f));
    // Just the memory status gets a message here. LK_E_IO may be an ordinary failure for which the
    // handle has already set a better one, and the two cannot be told apart at this point.
    if (s == LK_E_NO_MEMORY) h.Fail(s, "out of memory");
    return s;
}

struct ContextKey {
    const char* key;
    const char* variable;
};
// Maps the public keys of lk_context_set to environment variables. A key that is not in this table
// is refused.
constexpr ContextKey kContextKeys[] = {{"data_dir", "LUMIKIT_DATA_DIR"},
                                       {"state_dir", "LUMIKIT_STATE_DIR"},
                                       {"registry", "LUMIKIT_REGISTRY"},
                                       {"runtime_dir", "XDG_RUNTIME_DIR"}};

// Searching with rfind from position 0 tests for a prefix and looks no further. With vendor "Ab"
// and description "Ab 12" the model is substr(3), "12"; a description that does not begin with the
// vendor is kept whole.
lk_context::Entry EntryOf(const lumikit::transport::DeviceInfo& d) {
    lk_context::Entry e;
    e.name = d.internalName;
    e.vendor = d.vendor;
    // The description names the vendor first ("Korvane Pictaro M470C").
    e.model = d.description.rfind(d.vendor + " ", 0) == 0 ? d.description.substr(d.vendor.size() + 1)
                                                          : d.description;
    // The prefix is the tag the merged service puts before a name, so "virtual:0" is virtual and
    // "usb:1-4.2" is not.
    e.isVirtual = d.internalName.rfind("virtual:", 0) == 0;
    e.bus = d.internalName;
    return e;
}

}  // namespace

extern "C" {

LUMIKIT_API lk_status lk_context_new(lk_context** out) {
    // The caller's pointer is nulled before the allocation, so a failure leaves null there and not
    // an old value.
    if (out == nullptr) return LK_E_INVALID;
    *out = nullptr;
    return Guarded([&] {
        *out = new lk_context();
        return LK_OK;
    });
}

LUMIKIT_API lk_status lk_context_set(lk_context* ctx, const char* key, const char* value) {
    if (ctx == nullptr || key == nullptr || value == nullptr) return LK_E_INVALID;
    // The value goes to the environment and not into ctx, so it counts for the whole process and
    // not for this context alone. It has to be set before the call that reads the variable.
    for (const ContextKey& k : kContextKeys)
        if (std::strcmp(k.key, key) == 0)
            return lumikit::platform::SetEnvironment(k.variable, value) ? LK_OK : LK_E_INVALID;
    return LK_E_INVALID;
}

// Ends the life of the strings and the list that lk_list_devices gave out. An open device keeps no
// pointer to the context and can outlive it.
LUMIKIT_API void lk_context_free(lk_context* ctx) { delete ctx; }

LUMIKIT_API lk_status lk_list_devices(lk_context* ctx, const lk_device_info** list, size_t* count) {
    if (ctx == nullptr || list == nullptr || count == nullptr) return LK_E_INVALID;
    *list = nullptr;
    *count = 0;
    return Guarded([&] {
        // The list goes first because its pointers lead into the entries.
        ctx->list.clear();
        ctx->entries.clear();
        auto service = lumikit::transport::CreateDeviceService();
        std::vector<lumikit::transport::DeviceInfo> devices;
        ctx->error.clear();
        // With no service at all the call succeeds with an empty list, whereas lk_open reports
        // LK_E_NO_DEVICE in the same case. A service that exists but cannot list is an I/O
        // failure.
        if (service && !service->ListDevices(devices)) {
            ctx->error = "the attached scanners could not be listed";
            return LK_E_IO;
        }
        // All entries are stored before the first pointer is taken. Growing the vector moves its
        // strings, and a c_str() taken earlier could then dangle, so the two loops must not be
        // joined.
        for (const auto& d : devices)
            if (lumikit::transport::IsAcceptedScanner(d.vendor, d.description))
                ctx->entries.push_back(EntryOf(d));
        for (const auto& e : ctx->entries)
            ctx->list.push_back(
                {e.name.c_str(), e.vendor.c_str(), e.model.c_str(), e.bus.c_str(), e.isVirtual ? 1 : 0});
        *list = ctx->list.empty() ? nullptr : ctx->list.data();
        *count = ctx->list.size();
        return LK_OK;
    });
}

LUMIKIT_API lk_status lk_open(lk_context* ctx, const char* name, lk_device** out) {
    // Cleared ahead of the argument check, so that a null ctx also leaves the caller with a null
    // device.
    if (out != nullptr) *out = nullptr;
    if (ctx == nullptr || out == nullptr) return LK_E_INVALID;
    return Guarded([&] {
        auto device = std::make_unique<lk_device>();
        std::string error;
        // A null name is passed on as an empty one, which picks the first accepted scanner.
        const lk_status s = ScannerHandle::Open(name ? name : "", device->handle, error);
        // Copied on success too, where it is empty, so an older message does not outlast a good
        // open.
        ctx->error = error;
        // Ownership passes to the caller here, to be given back through lk_close. On a failure the
        // empty lk_device is freed on return.
        if (s == LK_OK) *out = device.release();
        return s;
    });
}

LUMIKIT_API void lk_close(lk_device* dev) {
    try {
        delete dev;
    } catch (...) {
    }
}

LUMIKIT_API size_t lk_option_count(lk_device* dev) { return dev ? dev->handle->Options().Count() : 0; }

LUMIKIT_API lk_status lk_option_describe(lk_device* dev, size_t index, const char** name, const char** type,
                                         const char** constraint, const char** value) {
    if (dev == nullptr) return LK_E_INVALID;
    ScannerHandle& h = *dev->handle;
    // The index runs from 0 to Count() - 1; it is checked before Describe sees it.
    if (index >= h.Options().Count())
        return h.Fail(LK_E_INVALID, "no option number " + std::to_string(index));
    return Guarded([&] {
        const lumikit::api::OptionText t = h.Options().Describe(index);
        // The described text is a local, so each part is moved into a slot of the handle. The
        // pointers given out last until the next lk_option_describe on this device. All four are
        // kept even when the caller passes null for some of them.
        const char* texts[] = {h.Keep(0, t.name), h.Keep(1, t.type), h.Keep(2, t.constraint),
                               h.Keep(3, t.value)};
        const char** outs[] = {name, type, constraint, value};
        for (int i = 0; i < 4; ++i)
            if (outs[i] != nullptr) *outs[i] = texts[i];
        return LK_OK;
    });
}

LUMIKIT_API lk_status lk_set_option(lk_device* dev, const char* name, const char* value) {
    if (dev == nullptr) return LK_E_INVALID;
    ScannerHandle& h = *dev->handle;
    if (name == nullptr || value == nullptr)
        return h.Fail(LK_E_INVALID, "an option needs a name and a value");
    return Guarded([&] {
        std::string error;
        // A refused value comes back as LK_E_INVALID with the reason in the device's message. A
        // change made during a scan does not alter the parameters reported for that scan.
        if (!h.Options().Set(name, value, error)) return h.Fail(LK_E_INVALID, error);
        return LK_OK;
    });
}

LUMIKIT_API lk_status lk_get_parameters(lk_device* dev, lk_parameters* params) {
    if (dev == nullptr) return LK_E_INVALID;
    if (params == nullptr) return dev->handle->Fail(LK_E_INVALID, "no place for the parameters");
    return GuardedOn(*dev->handle, [&] { return dev->handle->Parameters(*params); });
}

LUMIKIT_API lk_status lk_start(lk_device* dev, lk_progress_fn progress, void* user) {
    if (dev == nullptr) return LK_E_INVALID;
    // The handle keeps progress and user for the reads that follow, so both must stay valid until
    // the scan has ended, not just for this call.
    return GuardedOn(*dev->handle, [&] { return dev->handle->Start(progress, user); });
}

LUMIKIT_API lk_status lk_read(lk_device* dev, unsigned char* buf, size_t max_lines, size_t* lines) {
    // Set before any check, so a caller that overlooks the status still sees no lines.
    if (lines != nullptr) *lines = 0;
    if (dev == nullptr || lines == nullptr) return LK_E_INVALID;
    if (buf == nullptr || max_lines == 0) return dev->handle->Fail(LK_E_INVALID, "no room for any line");
    // buf must have room for max_lines times the bytes_per_line of lk_get_parameters, as the lines
    // are written packed.
    return GuardedOn(*dev->handle, [&] { return dev->handle->Read(buf, max_lines, *lines); });
}

LUMIKIT_API lk_status lk_cancel(lk_device* dev) {
    if (dev == nullptr) return LK_E_INVALID;
    // Sets a flag and leaves the message alone. The scan itself is ended by the next lk_read, or
    // by lk_start if that is still setting up.
    dev->handle->Cancel();
    return LK_OK;
}

LUMIKIT_API const char* lk_strerror(lk_status status) {
    // Read as a number: a C caller may pass any int, which is no value of the enum.
    int code = 0;
    std::memcpy(&code, &status, sizeof code);
    switch (code) {
        case LK_OK: return "success";
        case LK_EOF: return "end of the scan";
        case LK_E_INVALID: return "invalid argument";
        case LK_E_NO_DEVICE: return "no such scanner";
        case LK_E_BUSY: return "the scanner is busy";
        case LK_E_ACCESS: return "no permission to open the scanner";
        case LK_E_IO: return "the scanner failed";
        case LK_E_UNPLUGGED: return "the scanner was unplugged";
        case LK_E_CANCELLED: return "the scan was cancelled";
        case LK_E_SETTINGS: return "the scanner settings cannot be read or written";
        case LK_E_NO_MEMORY: return "out of memory";
    }
    return "unknown status";
}

// Points into the context's own string, so it lasts until the next lk_list_devices or lk_open on
// it.
LUMIKIT_API const char* lk_context_last_error(lk_context* ctx) { return ctx ? ctx->error.c_str() : ""; }

LUMIKIT_API const char* lk_device_name(lk_device* dev) { return dev ? dev->handle->Name().c_str() : ""; }

// A call that succeeds does not clear the message, so it means something just after a failed
// status.
LUMIKIT_API const char* lk_last_error(lk_device* dev) { return dev ? dev->handle->LastError().c_str() : ""; }

}  // extern "C"
