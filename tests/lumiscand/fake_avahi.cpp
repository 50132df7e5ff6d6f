/*
 * Keeps the clients, their entry groups and the daemon's running state in memory, behind the Avahi
 * client functions that the code under test calls. Added entries are staged in a group, a commit
 * makes them visible, and Now gathers the committed ones from every live client. State changes are
 * told by running the callbacks inside the call that causes them, on the same thread and under one
 * lock. Reset clears the counters but not the client list, so a test has to free its clients
 * before the next one starts.
 */
#include "fake_avahi.h"

#include <mutex>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

// Entries wait in staged until a commit moves them to committed, the only part Now reports. The
// client pointer lets a freed group take itself off its client's list.
struct AvahiEntryGroup {
    AvahiClient* client;
    AvahiEntryGroupCallback callback;
    void* userdata;
    fake_avahi::Published staged, committed;
};

// Owns its groups: freeing the client deletes them, and pointers to them die with it.
struct AvahiClient {
    AvahiClientCallback callback;
    void* userdata;
    AvahiClientState state;
    int error = 0;
    std::vector<AvahiEntryGroup*> groups;
};

namespace {

// Recursive because callbacks run with the lock held and call back into these functions; a plain
// mutex would deadlock.
std::recursive_mutex g_mutex;
bool g_running = true;
int g_created = 0, g_freed = 0;
std::vector<AvahiClient*> g_clients;

// The state is stored first, and c is not touched after the callback, which may have freed it.
void Tell(AvahiClient* c, AvahiClientState state) {
    c->state = state;
    c->callback(c, state, c->userdata);
}

}  // namespace

namespace fake_avahi {

void Reset(bool daemonRunning) {
    std::lock_guard lock(g_mutex);
    g_running = daemonRunning;
    g_created = g_freed = 0;
}

Published Now() {
    std::lock_guard lock(g_mutex);
    Published all;
    for (auto* c : g_clients)
        for (auto* g : c->groups) {
            all.services.insert(all.services.end(), g->committed.services.begin(),
                                g->committed.services.end());
            all.addresses.insert(all.addresses.end(), g->committed.addresses.begin(),
                                 g->committed.addresses.end());
        }
    return all;
}

int ClientsCreated() { return g_created; }
int ClientsFreed() { return g_freed; }

void DaemonStops() {
    std::lock_guard lock(g_mutex);
    g_running = false;
    // A copy, since a callback may free its client and create another, changing g_clients during
    // the loop. With g_running already false, such a new client starts out connecting.
    const auto clients = g_clients;
    for (auto* c : clients) {
        for (auto* g : c->groups) g->committed = {};
        c->error = AVAHI_ERR_DISCONNECTED;
        Tell(c, AVAHI_CLIENT_FAILURE);
    }
}

void DaemonStarts() {
    std::lock_guard lock(g_mutex);
    g_running = true;
    const auto clients = g_clients;
    // Only waiting clients are told; one already running gets no second report.
    for (auto* c : clients)
        if (c->state == AVAHI_CLIENT_CONNECTING) Tell(c, AVAHI_CLIENT_S_RUNNING);
}

void Collide() {
    std::lock_guard lock(g_mutex);
    // The groups are collected before any callback runs, because a callback may publish again or
    // change the lists being walked.
    std::vector<AvahiEntryGroup*> groups;
    for (auto* c : g_clients)
        for (auto* g : c->groups)
            if (!g->committed.services.empty() || !g->committed.addresses.empty()) groups.push_back(g);
    for (auto* g : groups) {
        g->committed = {};
        g->callback(g, AVAHI_ENTRY_GROUP_COLLISION, g->userdata);
    }
}

}  // namespace fake_avahi

extern "C" {

AvahiClient* avahi_client_new(const AvahiPoll*, AvahiClientFlags flags, AvahiClientCallback callback,
                              void* userdata, int* error) {
    std::lock_guard lock(g_mutex);
    if (!g_running && !(flags & AVAHI_CLIENT_NO_FAIL)) {
        if (error) *error = AVAHI_ERR_NO_DAEMON;
        return nullptr;
    }
    auto* c = new AvahiClient{callback, userdata, AVAHI_CLIENT_CONNECTING, 0, {}};
    g_clients.push_back(c);
    ++g_created;
    // As the real library does, the first state change is told before this returns.
    Tell(c, g_running ? AVAHI_CLIENT_S_RUNNING : AVAHI_CLIENT_CONNECTING);
    return c;
}

void avahi_client_free(AvahiClient* c) {
    std::lock_guard lock(g_mutex);
    for (auto* g : c->groups) delete g;
    std::erase(g_clients, c);
    ++g_freed;
    delete c;
}

int avahi_client_errno(AvahiClient* c) { return c->error; }
const char* avahi_client_get_host_name(AvahiClient*) { return "testhost"; }
const char* avahi_client_get_host_name_fqdn(AvahiClient*) { return "testhost.local"; }

AvahiEntryGroup* avahi_entry_group_new(AvahiClient* c, AvahiEntryGroupCallback callback, void* userdata) {
    std::lock_guard lock(g_mutex);
    auto* g = new AvahiEntryGroup{c, callback, userdata, {}, {}};
    c->groups.push_back(g);
    callback(g, AVAHI_ENTRY_GROUP_UNCOMMITED, userdata);
    return g;
}

int avahi_entry_group_free(AvahiEntryGroup* g) {
    std::lock_guard lock(g_mutex);
    std::erase(g->client->groups, g);
    delete g;
    return 0;
}

// Withdraws what was published as well as what was staged; the group stays usable and no callback
// runs.
int avahi_entry_group_reset(AvahiEntryGroup* g) {
    std::lock_guard lock(g_mutex);
    g->staged = g->committed = {};
    return 0;
}

int avahi_entry_group_commit(AvahiEntryGroup* g) {
    std::lock_guard lock(g_mutex);
    // Replaces the earlier entries instead of adding to them: a second commit with nothing staged
    // in between publishes nothing.
    g->committed = g->staged;
    g->staged = {};
    g->callback(g, AVAHI_ENTRY_GROUP_ESTABLISHED, g->userdata);
    return 0;
}

int avahi_entry_group_add_service_strlst(AvahiEntryGroup* g, AvahiIfIndex interface, AvahiProtocol protocol,
                                         AvahiPublishFlags, const char* name, const char* type, const char*,
                                         const char* host, uint16_t port, AvahiStringList* txt) {
    std::lock_guard lock(g_mutex);
    // A null host is stored as an empty string, meaning the machine's own name.
    fake_avahi::Service s{interface, protocol, name, type, host ? host : "", port, {}};
    for (auto* t = txt; t; t = avahi_string_list_get_next(t))
        s.txt.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(t)),
                           avahi_string_list_get_size(t));
    g->staged.services.push_back(std::move(s));
    return 0;
}

int avahi_entry_group_add_address(AvahiEntryGroup* g, AvahiIfIndex interface, AvahiProtocol protocol,
                                  AvahiPublishFlags flags, const char* name, const AvahiAddress* a) {
    std::lock_guard lock(g_mutex);
    char text[AVAHI_ADDRESS_STR_MAX];
    avahi_address_snprint(text, sizeof text, a);
    g->staged.addresses.push_back({interface, protocol, name, text, unsigned(flags)});
    return 0;
}

}  // extern "C"
