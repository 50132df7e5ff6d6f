/*
 * Client addresses are checked against networks by comparing leading bits. IPv4 and IPv6 are both
 * brought to 16 bytes, with IPv4 prefixes lengthened to match, so one comparison serves both.
 * Parse builds the list once, starting with loopback, and Allows then only reads it.
 */
#include "allow_list.h"

#include <charconv>
#include <cstring>

#include <arpa/inet.h>

namespace lumiscand {

std::optional<std::array<unsigned char, 16>> AllowList::Address(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string s(text);
    std::array<unsigned char, 16> a{};
    unsigned char v4[4];
    if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
        a[10] = a[11] = 0xFF;
        std::memcpy(&a[12], v4, 4);
        return a;
    }
    if (inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
    return std::nullopt;
}

std::optional<AllowList::Net> AllowList::Entry(std::string_view entry, std::string& error) {
    const auto slash = entry.find('/');
    const auto address = Address(entry.substr(0, slash));
    if (!address) {
        error = "not an address: " + std::string(entry);
        return std::nullopt;
    }
    // The written form decides the prefix's range: a mapped address has colons, so its prefix
    // counts over 128 bits.
    const bool v4 = entry.substr(0, slash).find(':') == std::string_view::npos;
    int prefix = v4 ? 32 : 128;
    if (slash != std::string_view::npos) {
        const auto digits = entry.substr(slash + 1);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        // The digits must be used up, so "24x" and an empty prefix after the slash are refused.
        if (ec != std::errc() || end != digits.data() + digits.size() || prefix < 0 ||
            prefix > (v4 ? 32 : 128)) {
            error = "not a network prefix: " + std::string(entry);
            return std::nullopt;
        }
    }
    // The 96 bits before a mapped IPv4 address are counted in: /24 becomes 120.
    return Net{*address, v4 ? prefix + 96 : prefix};
}

std::optional<AllowList> AllowList::Parse(std::string_view list, std::string& error) {
    AllowList allow;
    // Loopback clients are the machine's own users.
    allow.m_nets.push_back({*Address("127.0.0.0"), 96 + 8});
    allow.m_nets.push_back({*Address("::1"), 128});
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view entry = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
        // Blank entries, such as after a trailing comma, are skipped.
        if (entry.empty()) continue;
        const auto net = Entry(entry, error);
        // One bad entry refuses the whole list.
        if (!net) return std::nullopt;
        allow.m_nets.push_back(*net);
    }
    return allow;
}

bool AllowList::Allows(const std::string& address) const {
    const auto a = Address(address);
    if (!a) return false;
    for (const auto& net : m_nets) {
        // Whole bytes are compared first, then the bits left over: an IPv4 /20 is stored as 116,
        // which gives 14 bytes and 4 bits with mask F0. At 128 nothing is left over, so byte 16 is
        // never read.
        const int whole = net.prefix / 8, rest = net.prefix % 8;
        if (std::memcmp(a->data(), net.bytes.data(), size_t(whole)) != 0) continue;
        if (rest) {
            const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
            if (((*a)[size_t(whole)] ^ net.bytes[size_t(whole)]) & mask) continue;
        }
        return true;
    }
    return false;
}

}  // namespace lumiscand
