// A stand-in for the Avahi client library (the connection to avahi-daemon), linked in
// place of it: it keeps what a client publishes, and lets a test stop and start the
// daemon the clients talk to, as a restart of avahi-daemon does.
#pragma once

#include <string>
#include <vector>

namespace fake_avahi {

struct Service {
    int interfaceIndex, protocol;
    std::string name, type, host;  // host empty: the machine's own
    int port;
    std::vector<std::string> txt;
};

struct Address {
    int interfaceIndex, protocol;
    std::string name, address;
    unsigned flags;
};

struct Published {
    std::vector<Service> services;
    std::vector<Address> addresses;
};

void Reset(bool daemonRunning);
// What the daemon announces now (committed entry groups of live clients).
Published Now();
int ClientsCreated();
int ClientsFreed();
// The daemon goes away: every client fails with "disconnected", its entries are gone.
void DaemonStops();
// The daemon is (back) up: clients waiting for it are told it runs.
void DaemonStarts();
// Another host claims the names: every committed group (services, addresses) collides.
void Collide();

}  // namespace fake_avahi
