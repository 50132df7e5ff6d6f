// The announcement on a stand-in for the Avahi client library: what is published for
// the addresses the daemon listens on, and that a restart of avahi-daemon (the client
// fails, disconnected) ends in the same announcement once the daemon is back.
#include <gtest/gtest.h>

#include <algorithm>

#include <net/if.h>

#include <avahi-common/address.h>
#include <avahi-common/defs.h>

#include "fake_avahi.h"
#include "mdns.h"
#include "server.h"

namespace lumiscand {
namespace {

ScannerInfo Scanner() {
    ScannerInfo info;
    info.makeAndModel = "Korvane Pictaro";
    info.uuid = "4509a320-00a0-408f-80b6-002507510eca";
    return info;
}

// The callback made by Ad keeps a reference to this object, so it has to outlive the advertiser.
// The tests declare it first, and locals are destroyed in reverse order.
struct Heard {
    std::vector<std::string> names;
};

Advertisement Ad(std::vector<std::string> listen, Heard& heard) {
    Advertisement ad;
    ad.name = "Test scanner";
    ad.port = 8090;
    ad.listen = std::move(listen);
    ad.onHostName = [&heard](const std::string& name) { heard.names.push_back(name); };
    return ad;
}

bool Has(const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

TEST(Announcement, OnlyTheListenAddressesArePublished) {
    const int lo = int(if_nametoindex("lo"));
    struct Case {
        std::vector<std::string> listen;
        std::vector<Publication> expected;
    } cases[] = {
        {{"0.0.0.0"}, {{0, 4, ""}}},
        {{"::"}, {{0, 0, ""}}},
        {{"127.0.0.1", "0.0.0.0"}, {{0, 4, ""}}},
        {{"127.0.0.1"}, {{lo, 4, "127.0.0.1"}}},
        {{"127.0.0.1", "::1"}, {{lo, 4, "127.0.0.1"}, {lo, 6, "::1"}}},
    };
    for (const auto& c : cases) {
        const auto got = PublicationsFor(c.listen);
        // The sizes must agree before the loop, which indexes the expected list by the length of
        // the result.
        ASSERT_EQ(got.size(), c.expected.size()) << c.listen[0];
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].interfaceIndex, c.expected[i].interfaceIndex) << c.listen[0];
            EXPECT_EQ(got[i].family, c.expected[i].family) << c.listen[0];
            EXPECT_EQ(got[i].address, c.expected[i].address) << c.listen[0];
        }
    }
}

// Covers both forms of announcement: a specific listen address gets a derived host name with one
// address record, and a wildcard uses the machine's name without any record of its own.
TEST(Announcement, AListenAddressGetsAHostNameOfItsOwnWithJustThatAddress) {
    fake_avahi::Reset(true);
    Heard heard;
    auto advertiser = Advertiser::Start(Ad({"127.0.0.1"}, heard), Scanner());
    ASSERT_TRUE(advertiser);
    // No wait is needed after Start: the fake runs client and group callbacks inside the calls
    // that cause them. Now returns a copy, so later changes do not touch it.
    const auto now = fake_avahi::Now();
    ASSERT_EQ(now.services.size(), 1u);
    const auto& s = now.services[0];
    EXPECT_EQ(s.interfaceIndex, int(if_nametoindex("lo")));
    EXPECT_EQ(s.protocol, AVAHI_PROTO_INET);  // not ::1, where nothing listens
    EXPECT_EQ(s.type, "_uscan._tcp");
    // The fake reports the host as "testhost"; the announced name adds "-scanner" to it, and the
    // adminurl below has to carry the same name.
    EXPECT_EQ(s.host, "testhost-scanner.local");
    EXPECT_EQ(s.port, 8090);
    for (const char* key :
         {"txtvers=1", "rs=eSCL", "vers=2.63", "is=platen", "duplex=F", "ty=Korvane Pictaro",
          "UUID=4509a320-00a0-408f-80b6-002507510eca", "adminurl=http://testhost-scanner.local:8090/"})
        EXPECT_TRUE(Has(s.txt, key)) << key;
    ASSERT_EQ(now.addresses.size(), 1u);
    EXPECT_EQ(now.addresses[0].address, "127.0.0.1");
    EXPECT_EQ(now.addresses[0].name, "testhost-scanner.local");
    EXPECT_EQ(now.addresses[0].protocol, AVAHI_PROTO_INET);
    // The machine's own reverse entry for the address stays the machine's.
    EXPECT_TRUE(now.addresses[0].flags & AVAHI_PUBLISH_NO_REVERSE);
    EXPECT_TRUE(Has(heard.names, "testhost-scanner.local"));

    // Listening everywhere: the machine's own name and addresses, on every interface.
    advertiser.reset();
    // The old advertiser is destroyed before this line. A plain assignment would run Start while
    // the old one still lived, and Now would add up the entries of both clients.
    advertiser = Advertiser::Start(Ad({"::"}, heard), Scanner());
    const auto all = fake_avahi::Now();
    ASSERT_EQ(all.services.size(), 1u);
    EXPECT_EQ(all.services[0].interfaceIndex, AVAHI_IF_UNSPEC);
    EXPECT_EQ(all.services[0].protocol, AVAHI_PROTO_UNSPEC);
    // An empty host means the machine's own name, which is why adminurl uses testhost.local and no
    // address entry is expected.
    EXPECT_EQ(all.services[0].host, "");
    EXPECT_TRUE(Has(all.services[0].txt, "adminurl=http://testhost.local:8090/"));
    EXPECT_TRUE(all.addresses.empty());
}

// Two listen addresses are used so that the order of the entries is tested too, as the loop
// compares before and after by index.
TEST(Announcement, AnAvahiRestartEndsInTheSameAnnouncement) {
    fake_avahi::Reset(true);
    Heard heard;
    auto advertiser = Advertiser::Start(Ad({"127.0.0.1", "::1"}, heard), Scanner());
    ASSERT_TRUE(advertiser);
    const auto before = fake_avahi::Now();
    ASSERT_EQ(before.services.size(), 2u);
    ASSERT_EQ(before.addresses.size(), 2u);

    fake_avahi::DaemonStops();
    // The dead client is freed and a new one waits for the daemon.
    EXPECT_EQ(fake_avahi::ClientsFreed(), 1);
    // The second client is created while the daemon is down. The fake permits that only with
    // AVAHI_CLIENT_NO_FAIL; without the flag avahi_client_new returns null and nothing would be
    // left to notice the daemon's return.
    EXPECT_EQ(fake_avahi::ClientsCreated(), 2);
    EXPECT_TRUE(fake_avahi::Now().services.empty());

    fake_avahi::DaemonStarts();
    const auto after = fake_avahi::Now();
    ASSERT_EQ(after.services.size(), 2u);
    ASSERT_EQ(after.addresses.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(after.services[i].name, before.services[i].name);
        EXPECT_EQ(after.services[i].host, before.services[i].host);
        EXPECT_EQ(after.services[i].txt, before.services[i].txt);
        EXPECT_EQ(after.addresses[i].address, before.addresses[i].address);
    }

    // And again: every restart is met.
    fake_avahi::DaemonStops();
    fake_avahi::DaemonStarts();
    EXPECT_EQ(fake_avahi::Now().services.size(), 2u);
    EXPECT_EQ(fake_avahi::ClientsFreed(), 2);
}

// Start has to succeed without a daemon. Its client stays in the connecting state, with nothing
// published, until DaemonStarts reports it running.
TEST(Announcement, NoDaemonAtFirstThenOneStarts) {
    fake_avahi::Reset(false);
    Heard heard;
    auto advertiser = Advertiser::Start(Ad({"127.0.0.1"}, heard), Scanner());
    ASSERT_TRUE(advertiser);
    EXPECT_TRUE(fake_avahi::Now().services.empty());
    fake_avahi::DaemonStarts();
    EXPECT_EQ(fake_avahi::Now().services.size(), 1u);
}

// A collision has to change both names, since the fake does not say which was taken. The service
// name gains " #2", the host name "-2", and the address record must follow the host name or the
// service would point at a name without an address. The listener hears the new host name as well.
TEST(Announcement, ANameTakenElsewhereIsReplacedWithTheNextFree) {
    fake_avahi::Reset(true);
    Heard heard;
    auto advertiser = Advertiser::Start(Ad({"127.0.0.1"}, heard), Scanner());
    fake_avahi::Collide();
    const auto now = fake_avahi::Now();
    ASSERT_EQ(now.services.size(), 1u);
    EXPECT_EQ(now.services[0].name, "Test scanner #2");
    EXPECT_EQ(now.services[0].host, "testhost-scanner-2.local");
    ASSERT_EQ(now.addresses.size(), 1u);
    EXPECT_EQ(now.addresses[0].name, "testhost-scanner-2.local");
    EXPECT_TRUE(Has(heard.names, "testhost-scanner-2.local"));
}

// Scanners a test plugs in and out; their backends are never asked to scan here.
class Scanners : public ScannerSource {
public:
    class Idle : public ScanBackend {
        ScanError ReadScannerInfo(ScannerInfo&) override { return {}; }
        ScanError Scan(const ScanRequest&, const ScannerInfo&, int, ScanObserver&) override { return {}; }
    };
    bool List(std::vector<ScannerEntry>& list) override {
        // The list is handed out as a copy, so a change to attached reaches the server only when
        // it lists again, which the test brings about with Rescan.
        list = attached;
        return true;
    }
    std::shared_ptr<ScanBackend> Backend(const ScannerEntry&) override { return std::make_shared<Idle>(); }
    std::vector<ScannerEntry> attached;
};

// Returns what follows "key=" in the first matching entry: "rs" on "rs=eSCL/pictaro1" skips three
// characters and gives "eSCL/pictaro1". A missing key and an empty value both give an empty
// string.
std::string Txt(const fake_avahi::Service& s, const std::string& key) {
    for (const auto& entry : s.txt)
        if (entry.rfind(key + "=", 0) == 0) return entry.substr(key.size() + 1);
    return {};
}

TEST(Announcement, EachScannerOfTheServerIsAServiceOfItsOwnThatComesAndGoesWithIt) {
    fake_avahi::Reset(true);
    Scanners scanners;
    scanners.attached = {{"virtual:pictaro0", "Korvane Pictaro M470C"},
                         {"virtual:pictaro1", "Korvane Pictaro M470C"}};
    ScannerInfo identity;
    identity.uuid = "4509a320-00a0-408f-80b6-002507510eca";
    std::string error;
    ServerOptions options;
    options.port = 0;
    Server server(scanners, identity, *AllowList::Parse("", error), options);
    Heard heard;
    auto advertiser = Advertiser::Start(Ad({"127.0.0.1"}, heard), server.Announcements());
    ASSERT_TRUE(advertiser);
    // Set only after Start, because the callback dereferences advertiser. Rescan has to run it
    // before returning, as the checks below read Now at once.
    server.OnServicesChanged([&] { advertiser->Update(server.Announcements()); });

    auto now = fake_avahi::Now();
    ASSERT_EQ(now.services.size(), 2u);
    // These references point into now.services and are invalid once now is assigned again, so the
    // later checks index the list afresh.
    const auto& first = now.services[0];
    const auto& second = now.services[1];
    // Both scanners report the same model, so the second name is told apart by its device part.
    // The first scanner sits at the root path with the identity's UUID; the second needs a path
    // and a UUID of its own.
    EXPECT_EQ(first.name, "Korvane Pictaro M470C");
    EXPECT_EQ(second.name, "Korvane Pictaro M470C (pictaro1)");
    EXPECT_EQ(Txt(first, "rs"), "eSCL");
    EXPECT_EQ(Txt(second, "rs"), "eSCL/pictaro1");
    EXPECT_EQ(Txt(first, "UUID"), identity.uuid);
    EXPECT_NE(Txt(second, "UUID"), identity.uuid);
    EXPECT_EQ(Txt(second, "UUID").size(), identity.uuid.size());
    // One host name carries the listen address for both.
    EXPECT_EQ(first.host, second.host);
    EXPECT_EQ(now.addresses.size(), 1u);

    // The second is unplugged: its service goes, the first stays.
    scanners.attached.pop_back();
    server.Rescan();
    now = fake_avahi::Now();
    ASSERT_EQ(now.services.size(), 1u);
    EXPECT_EQ(Txt(now.services[0], "rs"), "eSCL");

    // Another one is plugged in: a service of its own, below a path of its own.
    scanners.attached.push_back({"usb:1-4.2", "Korvane Pictaro M470C"});
    server.Rescan();
    now = fake_avahi::Now();
    ASSERT_EQ(now.services.size(), 2u);
    // The colon of "usb:1-4.2" becomes a dash in the path, whereas "virtual:pictaro1" lost its
    // prefix altogether.
    EXPECT_EQ(Txt(now.services[1], "rs"), "eSCL/usb-1-4.2");

    // The first one is gone: its root stays, announced, until a scanner is back.
    scanners.attached.erase(scanners.attached.begin());
    server.Rescan();
    // Only the usb scanner is attached now; the second service is the root that was kept.
    EXPECT_EQ(fake_avahi::Now().services.size(), 2u);
}

}  // namespace
}  // namespace lumiscand
