// The registry file is outside input: any bytes under its name must read as some set of
// keys and values, or as an empty registry, and every lookup the engine makes must
// answer (with the built-in default when the value is absent or of another type).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/settings.h"
#include "platform/registry.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("LUMIKIT_REGISTRY", fuzzing::ScratchPath().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lumikit;
    if (size > (1u << 20) || !fuzzing::WriteScratch(data, size)) return 0;
    platform::Registry registry(fuzzing::ScratchPath());
    int listed = 0;
    for (const std::string& key : registry.ListKeys()) {
        if (++listed > 64) break;
        registry.KeyExists(key);
        for (const platform::RegValue& v : registry.ListValues(key)) registry.QueryValue(key, v.name);
    }
    // The engine's lookups: registry first, INI second (no INI file here).
    const char* root = "Software\\Korvane\\Pictaro\\M470\\";
    engine::GetSettingInt(root, "Scanner Info", "Optical_Res", 600, "/nonexistent/qzdrv.ini");
    char text[32];
    engine::GetSettingString(root, "Illumination Settings", "Illumination_Mode", "Mode1", text, sizeof(text),
                             "/nonexistent/qzdrv.ini");
    return 0;
}
