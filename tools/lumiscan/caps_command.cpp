// lumiscan caps [--json]: the connected scanner's capabilities.
#include <cstdio>
#include <string>

#include "command.h"
#include "scan_options.h"
#include "scanner_session.h"

namespace lumiscan {

namespace {

// The result carries its own quotation marks, so callers print it with a bare %s. `text` must not
// be null, as the loop reads it at once; an empty string gives "".
std::string JsonString(const char* text) {
    std::string out = "\"";
    for (const char* p = text; *p; ++p) {
        // Where char is signed, a byte of 0x80 or more would be negative without this cast and
        // pass the test for control characters below; as it is, such bytes are copied unchanged.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\')
            out += '\\', out += static_cast<char>(c);
        else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

// The session is a local made before the first query, so it lasts through all the printing,
// whichever form is chosen.
int ShowCaps(const ToolContext& context, bool json) {
    ScannerSession session(context.deviceName);
    const ScannerCaps& caps = session.Caps();
    const ScanLimits limits = LimitsOf(caps);
    const bool trueGray = caps.bTrueGray != 0;
    // The record's field holds only paths that fit it; the hardware interface has the whole one.
    const char* iniFile = SH_GetInitFname() != nullptr ? SH_GetInitFname() : caps.szIniFile;
    if (json) {
        // The modes are already written as a JSON array and go in as they stand, while filters and
        // patterns are each one quoted string of names. The JsonString temporaries live until
        // printf returns, which keeps their c_str() pointers valid.
        std::printf(
            "{\n  \"model_key\": %s,\n  \"model_number\": %d,\n  \"settings_file\": %s,\n  \"chip\": %s,\n"
            "  \"optical_dpi\": %d,\n  \"motor_steps_per_inch\": %d,\n  \"min_dpi\": %d,\n"
            "  \"max_dpi\": %d,\n  \"dpi_step\": %d,\n  \"glass_mm\": [%.2f, %.2f],\n"
            "  \"true_gray\": %s,\n  \"memory_kb\": %d,\n  \"modes\": %s,\n  \"filters\": %s,\n"
            "  \"halftone_patterns\": %s\n}\n",
            JsonString(caps.szModelKey).c_str(), SH_GetModelID(), JsonString(iniFile).c_str(),
            JsonString(caps.szChipName).c_str(), limits.opticalDpi, caps.nYResolutions[0], limits.minDpi,
            limits.maxDpi, caps.nScanDPIinc, limits.glassWidthMm, limits.glassHeightMm,
            trueGray ? "true" : "false", caps.nRamSize, "[\"Color\", \"Gray\", \"Lineart\", \"Halftone\"]",
            JsonString(NameList(Enum_Filter).c_str()).c_str(),
            JsonString(NameList(Enum_HTPattern).c_str()).c_str());
        return 0;
    }
    std::printf("model key:          %s (model number %d)\n", caps.szModelKey, SH_GetModelID());
    std::printf("settings file:      %s\n", iniFile);
    std::printf("chip:               %s\n", caps.szChipName);
    std::printf("optical resolution: %d dpi (motor %d steps/inch)\n", limits.opticalDpi,
                caps.nYResolutions[0]);
    // The upper limit may lie above nScanDPImax; this form shows where interpolation starts, which
    // the JSON leaves out.
    std::printf("scan resolutions:   %d to %d dpi (above %d interpolated)\n", limits.minDpi, limits.maxDpi,
                caps.nScanDPImax);
    std::printf("glass:              %.1f x %.1f mm\n", limits.glassWidthMm, limits.glassHeightMm);
    std::printf("true grey channel:  %s\n", trueGray ? "yes" : "no");
    std::printf("scanner memory:     %d KB\n", caps.nRamSize);
    return 0;
}

CommandRun AddCapsCommand(CLI::App& tool, const ToolContext& context) {
    auto* sub = tool.add_subcommand("caps", "connect and show the scanner's capabilities");
    // The parser writes the flag through this reference after the function has returned, so the
    // value is on the heap and the returned lambda shares its ownership. `context` is captured by
    // reference and must outlive the lambda.
    auto json = std::make_shared<bool>(false);
    sub->add_flag("--json", *json, "as JSON");
    return [&context, json] { return ShowCaps(context, *json); };
}

}  // namespace

LUMISCAN_COMMAND(caps, AddCapsCommand);

}  // namespace lumiscan
