// The options of a scanner handle, by the names and values of lumiscan's options, and
// the settings record they make.
#pragma once

#include <string>
#include <vector>

#include "api/scan_limits.h"
#include "lumikit/records.h"
#include "lumikit/service.h"

namespace lumikit::api {

struct OptionText {
    std::string name, type, constraint, value;
};

class ScanOptions {
public:
    explicit ScanOptions(const ScannerCaps& caps);

    size_t Count() const { return m_options.size(); }
    // The option's name, type, constraint and current value.
    OptionText Describe(size_t index) const;
    // False (with the reason in `error`) for an unknown name or a value outside the
    // option's constraint; nothing changes then.
    bool Set(const std::string& name, const std::string& value, std::string& error);
    // The settings record of the current values, from the scanner's defaults; false
    // (with the reason) when the area does not fit the glass.
    bool Build(ScanStruct& record, std::string& error) const;
    bool Preview() const { return Value("preview") == "yes"; }

private:
    struct Option {
        std::string name, type, constraint, value;
        double lo = 0, hi = 0;  // numbers
        bool given = false;
    };
    const Option* Find(const std::string& name) const;
    const std::string& Value(const std::string& name) const;
    double Number(const std::string& name) const;
    double Extent(const char* offset, const char* size, double glass) const;
    void ApplyTone(ScanStruct& record) const;

    ScanLimits m_limits;
    std::vector<Option> m_options;
};

}  // namespace lumikit::api
