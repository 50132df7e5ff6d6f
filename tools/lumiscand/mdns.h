// Announces the daemon's scanners on the local network with DNS-SD through the Avahi
// daemon, one _uscan._tcp service each, so eSCL clients find them without being told the
// address. Only the addresses the daemon listens on are announced, services come and go
// with their scanners, and an Avahi daemon that restarts is met again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scan_types.h"

namespace lumiscand {

struct Advertisement {
    std::string name;  // the service instance name people see (Start with one scanner)
    int port = 0;
    std::vector<std::string> listen;  // the addresses the daemon listens on
    std::string note;                 // where the scanner stands, optional
    // Hears the host name the announcement points clients to, once it is known.
    std::function<void(const std::string&)> onHostName;
};

// One scanner's service.
struct AnnouncedService {
    std::string key;                // the same for the service's whole life
    std::string name;               // the service instance name people see
    std::string resource = "eSCL";  // the eSCL root, without its leading slash
    ScannerInfo info;
};

// The TXT record of the _uscan._tcp service, one "key=value" string each.
std::vector<std::string> UscanTxtRecord(const ScannerInfo& info, const std::string& adminUrl,
                                        const std::string& note, const std::string& resource = "eSCL");

// Where one announcement goes: an interface (0: all), an address family (0: both, 4,
// 6), and the address itself, empty when every address of the host is meant (the
// daemon listens on all of them).
struct Publication {
    int interfaceIndex = 0;
    int family = 0;
    std::string address;
};
// The announcements for these listen addresses; a wildcard address covers all.
std::vector<Publication> PublicationsFor(const std::vector<std::string>& listen);

class Advertiser {
public:
    // Starts announcing in the background. Where no Avahi daemon runs it says so once on
    // stderr and announces when one starts (or starts again); the daemon serves either way.
    static std::unique_ptr<Advertiser> Start(const Advertisement& ad, std::vector<AnnouncedService> services);
    // One scanner, named ad.name, at /eSCL.
    static std::unique_ptr<Advertiser> Start(const Advertisement& ad, const ScannerInfo& info);
    virtual ~Advertiser() = default;
    // Announces these services from now on: new keys are added, missing ones withdrawn,
    // a changed one announced anew.
    virtual void Update(std::vector<AnnouncedService> services) = 0;
};

}  // namespace lumiscand
