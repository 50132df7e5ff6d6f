#include "mdns.h"

#include <cstdio>
#include <cstdlib>

#include <net/if.h>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

namespace lumiscand {

std::vector<std::string> UscanTxtRecord(const ScannerInfo& info, const std::string& adminUrl,
                                        const std::string& note) {
    std::vector<std::string> txt = {
        "txtvers=1",
        "ty=" + info.makeAndModel,
        "rs=eSCL",
        "vers=2.63",
        "UUID=" + info.uuid,
        "pdl=application/pdf,image/jpeg,image/png",
        "cs=color,grayscale,binary",
        "is=platen",
        "duplex=F",
    };
    if (!adminUrl.empty()) txt.push_back("adminurl=" + adminUrl);
    if (!note.empty()) txt.push_back("note=" + note);
    // A DNS TXT string holds at most 255 bytes.
    for (auto& entry : txt)
        if (entry.size() > 255) entry.resize(255);
    return txt;
}

namespace {

class AvahiAdvertiser : public Advertiser {
public:
    AvahiAdvertiser(const Advertisement& ad, const ScannerInfo& info) : m_ad(ad), m_info(info) {
        m_name = avahi_strdup(ad.name.c_str());
    }
    ~AvahiAdvertiser() override {
        if (m_poll) avahi_threaded_poll_stop(m_poll);
        if (m_client) avahi_client_free(m_client);  // frees the entry group too
        if (m_poll) avahi_threaded_poll_free(m_poll);
        avahi_free(m_name);
    }

    bool Start() {
        m_poll = avahi_threaded_poll_new();
        if (!m_poll) return Unavailable("cannot start the announcement thread");
        int error = 0;
        // NO_FAIL: without a running Avahi daemon the client waits for one to appear.
        m_client = avahi_client_new(avahi_threaded_poll_get(m_poll), AVAHI_CLIENT_NO_FAIL,
                                    &AvahiAdvertiser::OnClient, this, &error);
        if (!m_client) return Unavailable(avahi_strerror(error));
        if (avahi_threaded_poll_start(m_poll) < 0) return Unavailable("cannot start the announcement thread");
        return true;
    }

private:
    bool Unavailable(const char* why) {
        std::fprintf(stderr, "lumiscand: not announced on the network (%s); still serving\n", why);
        return false;
    }

    static void OnClient(AvahiClient* client, AvahiClientState state, void* self) {
        static_cast<AvahiAdvertiser*>(self)->ClientChanged(client, state);
    }
    static void OnGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
        static_cast<AvahiAdvertiser*>(self)->GroupChanged(group, state);
    }

    void ClientChanged(AvahiClient* client, AvahiClientState state) {
        m_client = client;  // the callback can run before avahi_client_new returns
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING: Publish(); break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                if (m_group) avahi_entry_group_reset(m_group);
                break;
            case AVAHI_CLIENT_CONNECTING:
                SayOnce("no Avahi daemon is running; not announced on the network until one starts");
                break;
            case AVAHI_CLIENT_FAILURE: SayOnce(avahi_strerror(avahi_client_errno(client))); break;
        }
    }

    void GroupChanged(AvahiEntryGroup*, AvahiEntryGroupState state) {
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            // Another scanner on the network has the name: take the next free one.
            char* next = avahi_alternative_service_name(m_name);
            avahi_free(m_name);
            m_name = next;
            Publish();
        } else if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            std::fprintf(stderr, "lumiscand: announced as \"%s\" (_uscan._tcp, port %d)\n", m_name,
                         m_ad.port);
        }
    }

    void Publish() {
        if (!m_group) m_group = avahi_entry_group_new(m_client, &AvahiAdvertiser::OnGroup, this);
        if (!m_group) return SayOnce(avahi_strerror(avahi_client_errno(m_client)));
        avahi_entry_group_reset(m_group);
        const char* host = avahi_client_get_host_name_fqdn(m_client);
        const std::string admin =
            host ? "http://" + std::string(host) + ":" + std::to_string(m_ad.port) + "/" : "";
        AvahiStringList* txt = nullptr;
        for (const auto& entry : UscanTxtRecord(m_info, m_ad.loopbackOnly ? "" : admin, m_ad.note))
            txt = avahi_string_list_add(txt, entry.c_str());
        const AvahiIfIndex iface = m_ad.loopbackOnly ? AvahiIfIndex(if_nametoindex("lo")) : AVAHI_IF_UNSPEC;
        int rc = avahi_entry_group_add_service_strlst(m_group, iface, AVAHI_PROTO_UNSPEC,
                                                      AvahiPublishFlags(0), m_name, "_uscan._tcp", nullptr,
                                                      nullptr, uint16_t(m_ad.port), txt);
        avahi_string_list_free(txt);
        if (rc == AVAHI_ERR_COLLISION) return GroupChanged(m_group, AVAHI_ENTRY_GROUP_COLLISION);
        if (rc >= 0) rc = avahi_entry_group_commit(m_group);
        if (rc < 0) SayOnce(avahi_strerror(rc));
    }

    void SayOnce(const char* why) {
        if (m_said) return;
        m_said = true;
        std::fprintf(stderr, "lumiscand: not announced on the network (%s); still serving\n", why);
    }

    Advertisement m_ad;
    ScannerInfo m_info;
    char* m_name = nullptr;
    AvahiThreadedPoll* m_poll = nullptr;
    AvahiClient* m_client = nullptr;
    AvahiEntryGroup* m_group = nullptr;
    bool m_said = false;
};

}  // namespace

std::unique_ptr<Advertiser> Advertiser::Start(const Advertisement& ad, const ScannerInfo& info) {
    auto advertiser = std::make_unique<AvahiAdvertiser>(ad, info);
    if (!advertiser->Start()) return nullptr;
    return advertiser;
}

}  // namespace lumiscand
