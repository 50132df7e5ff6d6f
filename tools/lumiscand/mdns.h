// Announces the daemon on the local network with DNS-SD through the Avahi daemon, so
// eSCL clients find the scanner without being told its address.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "scan_types.h"

namespace lumiscand {

struct Advertisement {
    std::string name;  // the service instance name people see
    int port = 0;
    bool loopbackOnly = false;  // listening on loopback: announce on that interface only
    std::string note;           // where the scanner stands, optional
};

// The TXT record of the _uscan._tcp service, one "key=value" string each.
std::vector<std::string> UscanTxtRecord(const ScannerInfo& info, const std::string& adminUrl,
                                        const std::string& note);

class Advertiser {
public:
    // Starts announcing in the background. Where no Avahi daemon runs it says so once on
    // stderr and announces later if one starts; the daemon serves either way.
    static std::unique_ptr<Advertiser> Start(const Advertisement& ad, const ScannerInfo& info);
    virtual ~Advertiser() = default;
};

}  // namespace lumiscand
