// The client networks the daemon answers: a list of address/prefix entries such as
// "127.0.0.0/8,192.168.1.0/24,fd00::/8". Loopback is always allowed.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumiscand {

class AllowList {
public:
    // Null with a message for an entry that is not an address or network.
    static std::optional<AllowList> Parse(std::string_view list, std::string& error);
    bool Allows(const std::string& address) const;

private:
    struct Net {
        std::array<unsigned char, 16> bytes{};  // IPv4 as an IPv4-mapped IPv6 address
        int prefix = 128;
    };
    static std::optional<std::array<unsigned char, 16>> Address(std::string_view text);
    // One "address" or "address/prefix"; null with a message when it is neither.
    static std::optional<Net> Entry(std::string_view entry, std::string& error);
    std::vector<Net> m_nets;
};

}  // namespace lumiscand
