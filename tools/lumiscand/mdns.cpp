/*
 * Publishes scanner services through Avahi and keeps them published while names collide, services
 * change or the Avahi daemon restarts. The listen addresses are first turned into publications,
 * which say on which interface, family and address to announce. From then on Avahi's callbacks
 * drive the work: a running client leads to PublishAll, which settles the host name and then gives
 * each service its own entry group, and a collision picks another name and publishes again. The
 * callbacks run on Avahi's poll thread once it has started, so Update takes the poll lock before
 * it touches the entries they share.
 */
#include "mdns.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

namespace lumiscand {

// The resource and the makeAndModel and uuid of the info all end up in this record. Same compares
// those fields to decide whether a service must be announced anew, so a further field of the info
// used here has to be compared there too.
std::vector<std::string> UscanTxtRecord(const ScannerInfo& info, const std::string& adminUrl,
                                        const std::string& note, const std::string& resource) {
    std::vector<std::string> txt = {
        "txtvers=1",
        "ty=" + info.makeAndModel,
        "rs=" + resource,
        "vers=2.63",
        "UUID=" + info.uuid,
        "pdl=application/pdf,image/jpeg,image/png",
        "cs=color,grayscale,binary",
        "is=platen",
        "duplex=F",
    };
    // Optional keys are left out when empty instead of being sent without a value.
    if (!adminUrl.empty()) txt.push_back("adminurl=" + adminUrl);
    if (!note.empty()) txt.push_back("note=" + note);
    // A DNS TXT string holds at most 255 bytes.
    for (auto& entry : txt)
        if (entry.size() > 255) entry.resize(255);
    return txt;
}

namespace {

bool Wildcard(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

// The interface that carries an address; loopback addresses all live on the loopback
// interface, assigned or not. 0 when none does.
int InterfaceOf(const std::string& address) {
    // Sixteen bytes hold either family; an IPv4 address fills only the first four, which is why
    // the comparison below depends on v6.
    unsigned char want[16];
    const bool v6 = address.find(':') != std::string::npos;
    if (inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), want) != 1) return 0;
    if (!v6 ? want[0] == 127 : std::memcmp(want, &in6addr_loopback, 16) == 0)
        return int(if_nametoindex("lo"));
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    int index = 0;
    for (ifaddrs* a = list; a && !index; a = a->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != (v6 ? AF_INET6 : AF_INET)) continue;
        const void* have =
            v6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr)
               : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr);
        if (std::memcmp(have, want, v6 ? 16 : 4) == 0) index = int(if_nametoindex(a->ifa_name));
    }
    freeifaddrs(list);
    return index;
}

}  // namespace

std::vector<Publication> PublicationsFor(const std::vector<std::string>& listen) {
    std::vector<Publication> list;
    for (const auto& address : listen) {
        // "::" takes IPv4 clients too (a dual-stack socket); "0.0.0.0" IPv4 only.
        if (address == "::") return {{0, 0, ""}};
        if (address == "0.0.0.0") list = {{0, 4, ""}};
    }
    if (!list.empty()) return list;
    for (const auto& address : listen)
        if (!Wildcard(address))
            list.push_back({InterfaceOf(address), address.find(':') != std::string::npos ? 6 : 4, address});
    return list;
}

namespace {

AvahiProtocol Protocol(int family) {
    return family == 4 ? AVAHI_PROTO_INET : family == 6 ? AVAHI_PROTO_INET6 : AVAHI_PROTO_UNSPEC;
}

// InterfaceOf's 0 for "not found" and the wildcard's 0 for "all" both become AVAHI_IF_UNSPEC,
// which means every interface.
AvahiIfIndex Interface(int index) { return index > 0 ? AvahiIfIndex(index) : AVAHI_IF_UNSPEC; }

// One service and its entry group. The group's callback finds the service through it.
struct ServiceEntry {
    // Not owned: it leads the static OnService callback from an entry back to its advertiser.
    class AvahiAdvertiser* owner;
    AnnouncedService service;
    char* name = nullptr;  // the name announced: the service's, or the next free one
    AvahiEntryGroup* group = nullptr;
};

// Owns the poll thread, the client and the names, which come from Avahi's allocator and go back
// through avahi_free. The entry groups belong to the client and die with it, so their pointers
// must be cleared whenever the client is freed while the object lives on.
class AvahiAdvertiser : public Advertiser {
public:
    // Only collects the entries; Avahi is first contacted in Start, and the services wait
    // unpublished until the client runs.
    AvahiAdvertiser(const Advertisement& ad, std::vector<AnnouncedService> services)
        : m_ad(ad), m_publications(PublicationsFor(ad.listen)) {
        for (auto& service : services) Add(std::move(service));
    }
    ~AvahiAdvertiser() override {
        // The thread is stopped first so that no callback can run while the client, the entries
        // and the names are taken apart. The poll object itself goes after the client, which still
        // uses it.
        if (m_poll) avahi_threaded_poll_stop(m_poll);
        if (m_client) avahi_client_free(m_client);  // frees the entry groups too
        if (m_poll) avahi_threaded_poll_free(m_poll);
        for (auto& e : m_entries) avahi_free(e->name);
        avahi_free(m_host);
    }

    bool Start() {
        m_poll = avahi_threaded_poll_new();
        if (!m_poll) return Unavailable("cannot start the announcement thread");
        // The client is made before the thread starts, so a callback that runs inside
        // avahi_client_new is not yet competing with the poll thread.
        if (!Connect()) return false;
        if (avahi_threaded_poll_start(m_poll) < 0) return Unavailable("cannot start the announcement thread");
        return true;
    }

    // Compares by key in two passes. The first drops entries that are gone or changed and strikes
    // the unchanged ones from `services`; what is left there is new or changed and is added in the
    // second. An unchanged service thus keeps its group and stays announced without a break.
    void Update(std::vector<AnnouncedService> services) override {
        avahi_threaded_poll_lock(m_poll);
        for (size_t i = 0; i < m_entries.size();) {
            auto wanted = std::find_if(services.begin(), services.end(), [&](const AnnouncedService& s) {
                return s.key == m_entries[i]->service.key;
            });
            if (wanted == services.end() || !Same(*wanted, m_entries[i]->service)) {
                Withdraw(*m_entries[i]);
                // The next entry moves into position i, so i stays where it is.
                m_entries.erase(m_entries.begin() + long(i));
                continue;
            }
            services.erase(wanted);
            ++i;
        }
        for (auto& service : services) {
            Add(std::move(service));
            // While the client is not running the entry is just stored; PublishAll announces it
            // once the client runs.
            if (m_running) PublishService(*m_entries.back());
        }
        avahi_threaded_poll_unlock(m_poll);
    }

private:
    // Compares the name asked for, not the one announced: a service renamed after a collision
    // still counts as unchanged and keeps its alternative name.
    static bool Same(const AnnouncedService& a, const AnnouncedService& b) {
        return a.name == b.name && a.resource == b.resource && a.info.makeAndModel == b.info.makeAndModel &&
               a.info.uuid == b.info.uuid;
    }

    void Add(AnnouncedService service) {
        // Held by pointer because PublishService hands the entry's address to Avahi as callback
        // data; it must not move when the vector grows.
        auto entry = std::make_unique<ServiceEntry>();
        entry->owner = this;
        entry->name = avahi_strdup(service.name.c_str());
        entry->service = std::move(service);
        m_entries.push_back(std::move(entry));
    }

    // The group is freed before the caller destroys the entry, since its callback holds a pointer
    // to that entry.
    void Withdraw(ServiceEntry& e) {
        if (e.group) avahi_entry_group_free(e.group);
        e.group = nullptr;
        avahi_free(e.name);
        e.name = nullptr;
    }

    bool Unavailable(const char* why) {
        std::fprintf(stderr, "lumiscand: not announced on the network (%s); still serving\n", why);
        return false;
    }

    // NO_FAIL: without a running Avahi daemon the client waits for one to appear.
    bool Connect() {
        int error = 0;
        m_client = avahi_client_new(avahi_threaded_poll_get(m_poll), AVAHI_CLIENT_NO_FAIL,
                                    &AvahiAdvertiser::OnClient, this, &error);
        return m_client || Unavailable(avahi_strerror(error));
    }

    static void OnClient(AvahiClient* client, AvahiClientState state, void* self) {
        static_cast<AvahiAdvertiser*>(self)->ClientChanged(client, state);
    }
    static void OnService(AvahiEntryGroup*, AvahiEntryGroupState state, void* entry) {
        auto* e = static_cast<ServiceEntry*>(entry);
        e->owner->ServiceChanged(*e, state);
    }
    static void OnHost(AvahiEntryGroup*, AvahiEntryGroupState state, void* self) {
        static_cast<AvahiAdvertiser*>(self)->HostChanged(state);
    }

    void ClientChanged(AvahiClient* client, AvahiClientState state) {
        m_client = client;  // the callback can run before avahi_client_new returns
        // Set before the switch, because PublishAll reaches PublishService, which does nothing
        // unless this is true.
        m_running = state == AVAHI_CLIENT_S_RUNNING;
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING: PublishAll(); break;
            case AVAHI_CLIENT_S_COLLISION:
            // The machine's own host name is in doubt in these states, so the records are taken
            // back. The groups are kept and filled again by PublishAll when the client returns to
            // running.
            case AVAHI_CLIENT_S_REGISTERING: ResetAll(); break;
            case AVAHI_CLIENT_CONNECTING:
                SayOnce("no Avahi daemon is running; not announced on the network until one starts");
                break;
            case AVAHI_CLIENT_FAILURE: Failed(client); break;
        }
    }

    void ResetAll() {
        if (m_hostGroup) avahi_entry_group_reset(m_hostGroup);
        for (auto& e : m_entries)
            if (e->group) avahi_entry_group_reset(e->group);
    }

    // The Avahi daemon went away (restarted, or stopped): this client is dead for good.
    // A new one waits for the daemon and announces again once it is back.
    void Failed(AvahiClient* client) {
        const int error = avahi_client_errno(client);
        // Any other failure keeps the client and is only reported; m_running is already false, so
        // nothing more is published through it.
        if (error != AVAHI_ERR_DISCONNECTED) return SayOnce(avahi_strerror(error));
        std::fprintf(stderr, "lumiscand: the Avahi daemon went away; announcing again when it is back\n");
        avahi_client_free(client);  // frees the entry groups too
        m_client = nullptr;
        m_hostGroup = nullptr;
        // These groups went with the client. A pointer left here would make PublishService reset
        // freed memory instead of making a new group.
        for (auto& e : m_entries) e->group = nullptr;
        // Lets the new connection report its own trouble once.
        m_said = false;
        Connect();
    }

    // Another host has the name: take the next free one.
    void ServiceChanged(ServiceEntry& e, AvahiEntryGroupState state) {
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            Rename(e.name, avahi_alternative_service_name);
            // Publishing resets the group and uses the new name. If that name is refused as well,
            // PublishService comes back here, until a name is accepted or another error ends it.
            PublishService(e);
        } else if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            std::fprintf(stderr, "lumiscand: announced \"%s\" (_uscan._tcp, port %d, /%s)\n", e.name,
                         m_ad.port, e.service.resource.c_str());
        }
    }

    void HostChanged(AvahiEntryGroupState state) {
        if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
        Rename(m_host, avahi_alternative_host_name);
        // The services name the host as their target, so they are all published again, not just
        // the address records.
        PublishAll();
    }

    // Replaces the string in place and frees the old one, for a service name as well as for
    // m_host. Avahi's alternatives count up: "desk-scanner" becomes "desk-scanner-2".
    static void Rename(char*& name, char* (*alternative)(const char*)) {
        if (!name) return;
        char* next = alternative(name);
        avahi_free(name);
        name = next;
    }

    // The host name the services point to: the machine's own when every address is
    // announced, else one of the daemon's own (in .local) that carries just its listen
    // addresses. Null for the machine's own.
    const char* TargetHost() {
        if (m_publications.empty() || m_publications.front().address.empty()) return nullptr;
        // Made once and then kept, so a name changed after a collision survives a reconnect. On a
        // machine called "desk" the target is "desk-scanner.local".
        if (!m_host) {
            const char* host = avahi_client_get_host_name(m_client);
            m_host = avahi_strdup((std::string(host ? host : "lumiscand") + "-scanner").c_str());
        }
        m_target = std::string(m_host) + ".local";
        // Points into m_target, so it holds only until the next call.
        return m_target.c_str();
    }

    void PublishAll() {
        const char* target = TargetHost();
        const char* fqdn = target ? target : avahi_client_get_host_name_fqdn(m_client);
        // Stored before any service is published, because PublishService builds the adminurl from
        // it.
        m_fqdn = fqdn ? fqdn : "";
        if (!m_fqdn.empty() && m_ad.onHostName) m_ad.onHostName(m_fqdn);
        // Avahi can refuse a name at once, without calling OnHost. That goes the same way as a
        // collision reported later: HostChanged renames and starts PublishAll over, so this run
        // must end here.
        if (target && PublishHost(target) == AVAHI_ERR_COLLISION)
            return HostChanged(AVAHI_ENTRY_GROUP_COLLISION);
        for (auto& e : m_entries) PublishService(*e);
    }

    // The address records of the daemon's own host name, in a group of their own.
    int PublishHost(const char* target) {
        if (!m_hostGroup) m_hostGroup = avahi_entry_group_new(m_client, &AvahiAdvertiser::OnHost, this);
        if (!m_hostGroup) return Said(avahi_client_errno(m_client));
        // Empties a group that is being reused, so that addresses under an earlier name do not
        // stay in it.
        avahi_entry_group_reset(m_hostGroup);
        int rc = 0;
        for (const auto& p : m_publications)
            if (rc >= 0) rc = AddAddress(p, target);
        if (rc >= 0) rc = avahi_entry_group_commit(m_hostGroup);
        // A collision is handed back unreported because the caller cures it with another name;
        // other errors are told to the user.
        return rc == AVAHI_ERR_COLLISION ? rc : Said(rc);
    }

    void PublishService(ServiceEntry& e) {
        if (!m_running) return;
        if (!e.group) e.group = avahi_entry_group_new(m_client, &AvahiAdvertiser::OnService, &e);
        if (!e.group) return SayOnce(avahi_strerror(avahi_client_errno(m_client)));
        // The group may hold an earlier attempt, under a refused name or from before a host
        // rename; it is filled from scratch.
        avahi_entry_group_reset(e.group);
        const char* target = TargetHost();
        const std::string admin =
            m_fqdn.empty() ? "" : "http://" + m_fqdn + ":" + std::to_string(m_ad.port) + "/";
        AvahiStringList* txt = nullptr;
        for (const auto& entry : UscanTxtRecord(e.service.info, admin, m_ad.note, e.service.resource))
            txt = avahi_string_list_add(txt, entry.c_str());
        int rc = 0;
        for (const auto& p : m_publications)
            if (rc >= 0) rc = AddService(e, p, target, txt);
        // Freed ahead of the collision return so that no path leaks it.
        avahi_string_list_free(txt);
        if (rc == AVAHI_ERR_COLLISION) return ServiceChanged(e, AVAHI_ENTRY_GROUP_COLLISION);
        // Nothing is announced before the commit; success is reported later through OnService.
        if (rc >= 0) rc = avahi_entry_group_commit(e.group);
        Said(rc);
    }

    int Said(int rc) {
        if (rc < 0) SayOnce(avahi_strerror(rc));
        return rc;
    }

    int AddService(ServiceEntry& e, const Publication& p, const char* target, AvahiStringList* txt) {
        return avahi_entry_group_add_service_strlst(e.group, Interface(p.interfaceIndex), Protocol(p.family),
                                                    AvahiPublishFlags(0), e.name, "_uscan._tcp", nullptr,
                                                    target, uint16_t(m_ad.port), txt);
    }

    // The address record of the daemon's own host name; its reverse entry is the
    // machine's and stays so.
    int AddAddress(const Publication& p, const char* target) {
        AvahiAddress address;
        if (!avahi_address_parse(p.address.c_str(), Protocol(p.family), &address))
            return AVAHI_ERR_INVALID_ADDRESS;
        return avahi_entry_group_add_address(m_hostGroup, Interface(p.interfaceIndex), Protocol(p.family),
                                             AVAHI_PUBLISH_NO_REVERSE, target, &address);
    }

    void SayOnce(const char* why) {
        // One message for each connection: only Failed clears the flag, so many services failing
        // alike do not fill the log.
        if (m_said) return;
        m_said = true;
        std::fprintf(stderr, "lumiscand: not announced on the network (%s); still serving\n", why);
    }

    Advertisement m_ad;
    std::vector<Publication> m_publications;
    std::vector<std::unique_ptr<ServiceEntry>> m_entries;
    char* m_host = nullptr;  // the label of the daemon's own host name, once made
    std::string m_target, m_fqdn;
    AvahiThreadedPoll* m_poll = nullptr;
    AvahiClient* m_client = nullptr;
    AvahiEntryGroup* m_hostGroup = nullptr;
    bool m_running = false;
    bool m_said = false;
};

}  // namespace

std::unique_ptr<Advertiser> Advertiser::Start(const Advertisement& ad,
                                              std::vector<AnnouncedService> services) {
    auto advertiser = std::make_unique<AvahiAdvertiser>(ad, std::move(services));
    // The destructor copes with a half-made object: whatever Start did not get to is still null.
    if (!advertiser->Start()) return nullptr;
    return advertiser;
}

std::unique_ptr<Advertiser> Advertiser::Start(const Advertisement& ad, const ScannerInfo& info) {
    AnnouncedService one;
    one.key = "/eSCL";
    one.name = ad.name;
    one.info = info;
    return Start(ad, std::vector<AnnouncedService>{one});
}

}  // namespace lumiscand
