// The names a request may call the daemon by, and the origins of its own page. A web
// page elsewhere can point a name of its own at this machine (DNS rebinding) or post to
// it from another origin; neither may reach the scanner. Accepted are the address the
// connection came in on, the machine's host names (and `.local`), the names in the
// configuration and, on loopback, localhost.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lumiscand {

class HostNames {
public:
    HostNames() = default;
    HostNames(const std::vector<std::string>& names, const std::vector<std::string>& listen);
    HostNames(const HostNames& other);
    HostNames& operator=(const HostNames& other);

    void Add(const std::string& name);  // e.g. the name the network announcement got
    void SetPort(int port) { m_port = port; }

    // A Host header's name (its port and brackets aside) is one of ours, or the address
    // the request came in on.
    bool Accepts(std::string_view host, const std::string& localAddr) const;
    // An Origin header of this daemon's own page: http, one of our names, our port.
    bool OwnOrigin(std::string_view origin, const std::string& localAddr) const;

private:
    std::vector<std::string> Names() const;

    mutable std::mutex m_mutex;
    std::vector<std::string> m_names;  // lower case, without a trailing dot
    int m_port = 0;
};

// "name", "name:port", "[v6]", "[v6]:port" split into the name (lower case, without
// brackets or a trailing dot) and the port (0 when none). False for anything else.
bool SplitHost(std::string_view host, std::string& name, int& port);

}  // namespace lumiscand
