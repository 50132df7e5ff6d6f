// lumiscan registry list|get|set|delete: the settings overrides. A value in the registry
// under a model's key overrides the same key of the model's settings file.
#include <cstdio>
#include <memory>
#include <string>

#include "command.h"
#include "platform/registry.h"
#include "tool_error.h"

namespace lumiscan {

namespace {

using lumikit::platform::Registry;
using lumikit::platform::RegType;
using lumikit::platform::RegValue;

// Keys are given below the scanner's root unless they are full paths.
constexpr const char* kRoot = "Software\\Korvane\\Pictaro\\M470\\";

// A key that starts with either spelling is taken as a full path; any other gets kRoot in front,
// so "Tone" becomes kRoot + "Tone". rfind with position 0 can match only at the start, which makes
// it a prefix test.
std::string FullKey(const std::string& key) {
    if (key.rfind("Software\\", 0) == 0 || key.rfind("software\\", 0) == 0) return key;
    return kRoot + key;
}

// List's form of a value: a number without quotes and marked (dword), any other type through its
// text in quotes.
std::string Describe(const RegValue& v) {
    if (v.type == static_cast<uint32_t>(RegType::Dword))
        return v.name + " = " + std::to_string(v.dword) + " (dword)";
    return v.name + " = \"" + v.text + "\"";
}

// One record serves all four subcommands; each fills only the fields it has options for, and the
// rest stay empty.
struct RegistryArgs {
    std::string key, name, value;
    bool text = false;
};

int List(const RegistryArgs& a) {
    Registry reg;
    // An empty key must not go through FullKey, which would turn it into kRoot and so narrow a
    // list of everything to the scanner's own keys.
    const std::string key = a.key.empty() ? std::string() : FullKey(a.key);
    auto keys = reg.ListKeys(key);
    // The key asked for goes ahead of what ListKeys returned, so its own values are printed first.
    if (!key.empty() && reg.KeyExists(key)) keys.insert(keys.begin(), key);
    for (const std::string& k : keys) {
        std::printf("[%s]\n", k.c_str());
        for (const RegValue& v : reg.ListValues(k)) std::printf("  %s\n", Describe(v).c_str());
    }
    return kExitOk;
}

int Get(const RegistryArgs& a) {
    // Fail must not return here, since the lines after it read through v.
    auto v = Registry().QueryValue(FullKey(a.key), a.name);
    if (!v)
        Fail(kExitFailure,
             "no value " + a.name + " under " + FullKey(a.key) + ". Next: lumiscan registry list");
    // Prints the bare value, without the name, quotes and type that List adds.
    if (v->type == static_cast<uint32_t>(RegType::Dword))
        std::printf("%u\n", v->dword);
    else
        std::printf("%s\n", v->text.c_str());
    return kExitOk;
}

int Set(const RegistryArgs& a) {
    Registry reg;
    bool ok;
    if (a.text) {
        ok = reg.SetString(FullKey(a.key), a.name, a.value);
    } else {
        // Base 0 lets the prefix choose the base: 31, 0x1F and 037 all store 31.
        size_t used = 0;
        long long number = 0;
        try {
            number = std::stoll(a.value, &used, 0);
        } catch (const std::exception&) {
            used = 0;
        }
        // used must reach the end of the text, so "12abc" (2 of 5 characters read) is refused. The
        // range is tested in 64 bits, before the cast could wrap: 4294967295 passes, 4294967296
        // does not become 0.
        if (used != a.value.size() || number < 0 || number > 0xFFFFFFFFLL)
            Fail(kExitOutOfRange,
                 "'" + a.value + "' is not a number from 0 to 4294967295. Next: give --string for a text");
        ok = reg.SetDword(FullKey(a.key), a.name, static_cast<uint32_t>(number));
    }
    if (!ok)
        Fail(kExitOutput, "cannot write the registry " + reg.Path() +
                              ". Next: check that you may write there, or set LUMIKIT_REGISTRY");
    return kExitOk;
}

int Delete(const RegistryArgs& a) {
    Registry reg;
    const std::string key = FullKey(a.key);
    // Without a name the whole key is meant. Looking first lets a missing entry end with
    // kExitFailure, while a failed write ends with kExitOutput.
    bool existed = a.name.empty() ? reg.KeyExists(key) : reg.QueryValue(key, a.name).has_value();
    if (!existed) Fail(kExitFailure, "nothing to delete: " + key + (a.name.empty() ? "" : " " + a.name));
    bool ok = a.name.empty() ? reg.DeleteKey(key) : reg.DeleteValue(key, a.name);
    if (!ok) Fail(kExitOutput, "cannot write the registry " + reg.Path());
    return kExitOk;
}

CommandRun AddRegistryCommand(CLI::App& tool, const ToolContext&) {
    auto* sub =
        tool.add_subcommand("registry",
                            "the settings overrides (LUMIKIT_REGISTRY, else "
                            "/var/lib/lumikit/registry.db); keys below Software\\Korvane\\Pictaro\\M470\\");
    sub->require_subcommand(1);
    // The options write into this record when the command line is parsed, after this function has
    // returned. The returned lambda holds a copy of the pointer and so keeps the record alive
    // until the command runs.
    auto args = std::make_shared<RegistryArgs>();
    auto* list = sub->add_subcommand("list", "keys and values, all or below KEY");
    list->add_option("key", args->key, "key");
    auto* get = sub->add_subcommand("get", "one value");
    get->add_option("key", args->key)->required();
    get->add_option("name", args->name)->required();
    auto* set = sub->add_subcommand("set", "set a value (a number unless --string)");
    set->add_option("key", args->key)->required();
    set->add_option("name", args->name)->required();
    set->add_option("value", args->value)->required();
    set->add_flag("--string", args->text, "store a text");
    auto* del = sub->add_subcommand("delete", "a value, or a key with everything below it");
    del->add_option("key", args->key)->required();
    del->add_option("name", args->name);
    return [=] {
        if (list->parsed()) return List(*args);
        if (get->parsed()) return Get(*args);
        if (set->parsed()) return Set(*args);
        // require_subcommand(1) lets exactly one subcommand through, so what is none of the other
        // three is delete.
        return Delete(*args);
    };
}

}  // namespace

LUMISCAN_COMMAND(registry, AddRegistryCommand);

}  // namespace lumiscan
