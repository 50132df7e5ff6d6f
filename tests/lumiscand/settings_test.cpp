// Scan settings, client networks and the DNS-SD record: what the daemon accepts from
// the network and what it announces.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "allow_list.h"
#include "escl_xml.h"
#include "host_names.h"
#include "mdns.h"
#include "options.h"

namespace lumiscand {
namespace {

// The scanner that the settings tests parse against. Its limits decide which cases pass: the glass
// is 2550 by 3510 in three-hundredths of an inch (8.5 by 11.7 inches), and 75, 150, 300 and 600
// are the resolutions on offer. Changing a value here shifts the expected defaults, the edge cases
// and the announced record below.
ScannerInfo Glass() {
    ScannerInfo info;
    info.makeAndModel = "Korvane PictaroM470C";
    info.uuid = "4509a320-00a0-008f-00b6-002507510eca";
    info.resolutions = {75, 150, 300, 600};
    info.maxWidth = 2550;
    info.maxHeight = 3510;
    return info;
}

// Wraps inner in a ScanSettings root that binds the two namespace URIs to the given prefixes.
// Elements in inner must use those same prefixes. The text goes in unescaped, so a case can place
// any markup it likes.
std::string Settings(const std::string& inner, const std::string& prefix = "scan",
                     const std::string& pwg = "pwg") {
    return "<?xml version=\"1.0\"?><" + prefix + ":ScanSettings xmlns:" + prefix +
           "=\"http://schemas.hp.com/imaging/escl/2011/05/03\" xmlns:" + pwg +
           "=\"http://www.pwg.org/schemas/2010/12/sm\">" + inner + "</" + prefix + ":ScanSettings>";
}

// The numbers are taken as text so that refusal cases can pass "wide", "-1" or a value too large
// for an int. The pwg prefix is fixed, so the result fits only a Settings call that leaves its
// third argument alone.
std::string Region(const std::string& x, const std::string& y, const std::string& w, const std::string& h) {
    return "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches"
           "</pwg:ContentRegionUnits><pwg:XOffset>" +
           x + "</pwg:XOffset><pwg:YOffset>" + y + "</pwg:YOffset><pwg:Width>" + w +
           "</pwg:Width><pwg:Height>" + h + "</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>";
}

// Parses each body against the same glass and compares the whole request, so an element that is
// left out has to show up as its default and not as zero.
TEST(ScanSettings, AcceptedRequestsAreReadWithDefaultsForMissingElements) {
    struct Case {
        const char* what;
        std::string body;
        // One dpi figure is checked against both the horizontal and the vertical resolution.
        int x, y, w, h, dpi;
        ColorMode mode;
        DocumentFormat format;
    };
    // The far corner case sits exactly on the limit: 2500 + 50 = 2550 and 3460 + 50 = 3510, so a
    // region that touches the edge is still accepted. It also binds the prefixes e and p, which
    // shows that elements are not matched by their usual prefix.
    const Case cases[] = {
        {"nothing given: the whole glass, 300 dpi colour PNG", Settings(""), 0, 0, 2550, 3510, 300,
         ColorMode::Rgb24, DocumentFormat::Png},
        {"a region at 150 dpi grey",
         Settings(
             Region("1050", "1050", "300", "300") +
             "<scan:ColorMode>Grayscale8</scan:ColorMode><scan:XResolution>150</scan:XResolution>"
             "<scan:YResolution>150</scan:YResolution><pwg:DocumentFormat>image/png</pwg:DocumentFormat>"),
         1050, 1050, 300, 300, 150, ColorMode::Grayscale8, DocumentFormat::Png},
        {"the extended format wins over the plain one",
         Settings("<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>"
                  "<scan:DocumentFormatExt>application/pdf</scan:DocumentFormatExt>"),
         0, 0, 2550, 3510, 300, ColorMode::Rgb24, DocumentFormat::Pdf},
        {"other namespace prefixes, region to the far corner",
         Settings("<e:ColorMode>BlackAndWhite1</e:ColorMode><p:ScanRegions><p:ScanRegion><p:XOffset>2500"
                  "</p:XOffset><p:YOffset>3460</p:YOffset><p:Width>50</p:Width><p:Height>50</p:Height>"
                  "</p:ScanRegion></p:ScanRegions>",
                  "e", "p"),
         2500, 3460, 50, 50, 300, ColorMode::BlackAndWhite1, DocumentFormat::Png},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = ParseScanSettings(c.body, Glass());
        // A refused request leaves nothing worth comparing, so this stops the test at once and
        // prints the parser's own message.
        ASSERT_EQ(r.status, 200) << r.message;
        EXPECT_EQ(r.request.xOffset, c.x);
        EXPECT_EQ(r.request.yOffset, c.y);
        EXPECT_EQ(r.request.width, c.w);
        EXPECT_EQ(r.request.height, c.h);
        EXPECT_EQ(r.request.xResolution, c.dpi);
        EXPECT_EQ(r.request.yResolution, c.dpi);
        EXPECT_EQ(r.request.mode, c.mode);
        EXPECT_EQ(r.request.format, c.format);
    }
}

// Separates two kinds of refusal. 400 stands for a body that cannot be read or has numbers out of
// range, 409 for a readable request that asks for something this scanner does not offer.
TEST(ScanSettings, RefusedRequestsSayWhyWith400Or409) {
    struct Case {
        const char* what;
        std::string body;
        int status;
    };
    // Offset and size are judged together: 2400 + 300 = 2700 exceeds the width of 2550, and 3500 +
    // 300 = 3800 exceeds the height of 3510, although each number alone would fit. A resolution of
    // 0 is a bad number (400), while 123 is a sound number missing from the list (409). Black and
    // white and JPEG are each known, but their combination is refused.
    const Case cases[] = {
        {"not XML", "<scan:ScanSettings><unclosed>", 400},
        {"empty body", "", 400},
        {"another document", "<scan:ScannerStatus/>", 400},
        {"an external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
             Settings("<scan:ColorMode>&x;</scan:ColorMode>"),
         400},
        {"negative offset", Settings(Region("-1", "0", "300", "300")), 400},
        {"width not a number", Settings(Region("0", "0", "wide", "300")), 400},
        {"absurdly large number", Settings(Region("0", "0", "99999999999", "300")), 400},
        {"beyond the glass", Settings(Region("2400", "0", "300", "300")), 400},
        {"beyond the glass downwards", Settings(Region("0", "3500", "300", "300")), 400},
        {"below the smallest area", Settings(Region("0", "0", "5", "300")), 400},
        {"zero resolution", Settings("<scan:XResolution>0</scan:XResolution>"), 400},
        {"resolution not offered",
         Settings("<scan:XResolution>123</scan:XResolution><scan:YResolution>123</scan:YResolution>"), 409},
        {"unequal resolutions",
         Settings("<scan:XResolution>300</scan:XResolution><scan:YResolution>150</scan:YResolution>"), 409},
        {"colour mode not offered", Settings("<scan:ColorMode>CMYK64</scan:ColorMode>"), 409},
        {"the feeder", Settings("<pwg:InputSource>Feeder</pwg:InputSource>"), 409},
        {"format not offered", Settings("<pwg:DocumentFormat>image/tiff</pwg:DocumentFormat>"), 409},
        {"black and white as JPEG",
         Settings("<scan:ColorMode>BlackAndWhite1</scan:ColorMode>"
                  "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>"),
         409},
        {"two regions", Settings("<pwg:ScanRegions><pwg:ScanRegion/><pwg:ScanRegion/></pwg:ScanRegions>"),
         409},
        {"millimetres",
         Settings("<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:Millimeters"
                  "</pwg:ContentRegionUnits></pwg:ScanRegion></pwg:ScanRegions>"),
         409},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = ParseScanSettings(c.body, Glass());
        EXPECT_EQ(r.status, c.status);
        // Each refusal has to carry a text as well as a status.
        EXPECT_FALSE(r.message.empty());
    }
}

TEST(AllowList, LoopbackAlwaysAndListedNetworksOnly) {
    std::string error;
    const auto allow = AllowList::Parse(" 192.168.1.0/24, 10.1.2.3 ,fd00::/8", error);
    ASSERT_TRUE(allow) << error;
    const struct {
        const char* address;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true},          {"127.8.9.10", true},      {"::1", true},
        {"192.168.1.77", true},       {"192.168.2.1", false},    {"10.1.2.3", true},
        {"10.1.2.4", false},          {"fd12:3456::1", true},    {"fe80::1", false},
        {"::ffff:192.168.1.5", true}, {"not an address", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(allow->Allows(c.address), c.allowed) << c.address;

    // A prefix length may not exceed 32 for IPv4 or 128 for IPv6, and it must be a number. One bad
    // entry fails the whole parse.
    for (const char* bad : {"192.168.1.0/33", "300.1.1.1", "10.0.0.0/x", "fd00::/129"}) {
        // Cleared each round, or a message left from the previous entry would satisfy the check
        // below.
        error.clear();
        EXPECT_FALSE(AllowList::Parse(bad, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    // An empty list is valid and not an error: it admits loopback clients and no network.
    const auto loopbackOnly = AllowList::Parse("", error);
    ASSERT_TRUE(loopbackOnly);
    EXPECT_TRUE(loopbackOnly->Allows("127.0.0.1"));
    EXPECT_FALSE(loopbackOnly->Allows("192.168.1.77"));
}

TEST(HostNames, OnlyTheDaemonsOwnNamesAndOrigins) {
    // Names match without regard to case or a final dot, on either side: "Office-Scanner.example."
    // is configured and "office-scanner.example" is accepted.
    HostNames names({"scanhost", "scanhost.local", "Office-Scanner.example."}, {"127.0.0.1", "192.0.2.7"});
    names.SetPort(8090);
    struct Case {
        const char* host;
        bool accepted;
    } hosts[] = {
        {"127.0.0.1:8090", true},
        {"192.0.2.7", true},
        {"localhost:8090", true},
        {"SCANHOST.local.", true},
        {"office-scanner.example", true},
        {"[::1]:8090", false},
        {"198.51.100.1", false},
        {"scanhost.evil.example", false},
        {"scanhost:99999", false},
        {"scanhost:80:80", false},
        {"user@scanhost", false},
        {"", false},
        {"[::1", false},
        {"scan host", false},
    };
    for (const auto& c : hosts) EXPECT_EQ(names.Accepts(c.host, "192.0.2.7"), c.accepted) << c.host;
    // The address a request came in on is always a name for the daemon (a wildcard listen).
    EXPECT_TRUE(names.Accepts("[fd00::5]:8090", "fd00::5"));
    // Only the arrival address itself counts, not a neighbour of it.
    EXPECT_FALSE(names.Accepts("[fd00::6]:8090", "fd00::5"));

    struct OriginCase {
        const char* origin;
        bool own;
    } origins[] = {
        {"http://127.0.0.1:8090", true},
        {"http://scanhost.local:8090", true},
        {"http://127.0.0.1", false},
        {"http://127.0.0.1:9999", false},
        {"https://127.0.0.1:8090", false},
        {"null", false},
        {"http://evil.example:8090", false},
        {"http://127.0.0.1:8090/x", false},
        {"", false},
    };
    for (const auto& c : origins) EXPECT_EQ(names.OwnOrigin(c.origin, "127.0.0.1"), c.own) << c.origin;
    // A name added after construction is accepted from then on.
    names.Add("testhost-scanner.local");
    EXPECT_TRUE(names.Accepts("testhost-scanner.local:8090", "127.0.0.1"));
}

TEST(Options, LimitsAndNamesAreSettings) {
    DaemonOptions o;
    std::string error;
    // Timeouts are given in seconds, fractions allowed, and kept in milliseconds: "0.25" becomes
    // 250. Lists are split at commas and trimmed.
    ASSERT_TRUE(ParseCommandLine({"--listen", "127.0.0.1, ::1", "--names", "a.example,b.example",
                                  "--header-timeout", "0.25", "--body-timeout", "3", "--send-timeout", "7",
                                  "--connections", "40", "--connections-per-client", "5"},
                                 o, error))
        << error;
    EXPECT_EQ(o.listen, (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_EQ(o.names, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(o.headerTimeout.count(), 250);
    EXPECT_EQ(o.bodyTimeout.count(), 3000);
    EXPECT_EQ(o.sendTimeout.count(), 7000);
    EXPECT_EQ(o.connections, 40);
    EXPECT_EQ(o.connectionsPerClient, 5);
    // Zero, negative and non-numeric limits are refused, and so is "1e3", since a count takes
    // plain digits. " , " holds no address once the blanks are dropped.
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"header-timeout", "0"},
                                                          {"body-timeout", "-1"},
                                                          {"send-timeout", "soon"},
                                                          {"connections", "0"},
                                                          {"connections-per-client", "1e3"},
                                                          {"listen", " , "}}) {
        EXPECT_FALSE(ApplySetting(key, value, o, error)) << key << "=" << value;
        // The message must name the refused key, so that a user can tell which setting to correct.
        EXPECT_NE(error.find(key), std::string::npos) << error;
    }
}

TEST(Announcement, TxtRecordCarriesTheKeysClientsLookFor) {
    const auto txt = UscanTxtRecord(Glass(), "http://host.local:8090/", "By the window");
    // Entries are compared whole and in any order.
    for (const char* entry :
         {"txtvers=1", "ty=Korvane PictaroM470C", "rs=eSCL", "vers=2.63",
          "UUID=4509a320-00a0-008f-00b6-002507510eca", "pdl=application/pdf,image/jpeg,image/png",
          "cs=color,grayscale,binary", "is=platen", "duplex=F", "adminurl=http://host.local:8090/",
          "note=By the window"})
        EXPECT_NE(std::find(txt.begin(), txt.end(), entry), txt.end()) << entry;
    ScannerInfo longName = Glass();
    // A TXT string is stored behind a one-byte length, so key and value together may take 255
    // bytes at most. A 400 character model name forces the shortening.
    longName.makeAndModel.assign(400, 'x');
    for (const auto& entry : UscanTxtRecord(longName, "", "")) {
        EXPECT_LE(entry.size(), 255u);
        // rfind with position 0 matches only at the start of the entry. With an empty URL the key
        // has to be left out, not announced without a value.
        EXPECT_NE(entry.rfind("adminurl=", 0), 0u);
    }
}

}  // namespace
}  // namespace lumiscand
