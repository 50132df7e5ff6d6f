/*
 * Decides whether a Host or Origin header names this daemon. Names enter the list through
 * SplitHost and are looked up through it, so both sides have the same form when compared. The list
 * is guarded by a mutex and may grow while requests are being checked. OwnOrigin also compares
 * ports, so SetPort has to come before the first request that carries an Origin.
 */
#include "host_names.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace lumiscand {
namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values.
// "Scanner.Local." becomes "scanner.local".
std::string Lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

bool NameCharacters(std::string_view s) {
    return !s.empty() && s.size() <= 253 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_';
    });
}

bool Port(std::string_view digits, int& port) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // All digits must be used up, so "80x" and an empty string fail, as does 0.
    return ec == std::errc() && end == digits.data() + digits.size() && port > 0 && port <= 65535;
}

bool Wildcard(const std::string& address) { return address == "0.0.0.0" || address == "::"; }

bool Loopback(const std::string& address) { return address.rfind("127.", 0) == 0 || address == "::1"; }

}  // namespace

bool SplitHost(std::string_view host, std::string& name, int& port) {
    port = 0;
    std::string_view rest;
    // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:8080" gives "::1" and
    // 8080. A bare "::1" is cut at its first colon, leaves an empty name and fails.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        const auto inside = host.substr(1, close - 1);
        if (inside.empty() || inside.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return false;
        name = Lower(inside);
        rest = host.substr(close + 1);
    } else {
        const auto colon = host.find(':');
        if (!NameCharacters(host.substr(0, colon))) return false;
        name = Lower(host.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : host.substr(colon);
    }
    if (rest.empty()) return true;
    return rest.front() == ':' && Port(rest.substr(1), port);
}

HostNames::HostNames(const std::vector<std::string>& names, const std::vector<std::string>& listen) {
    for (const auto& n : names) Add(n);
    for (const auto& address : listen) {
        // A wildcard is no name a client could use, but it includes loopback, hence localhost.
        if (!Wildcard(address)) Add(address);
        if (Loopback(address) || Wildcard(address)) Add("localhost");
    }
}

HostNames::HostNames(const HostNames& other) : m_names(other.Names()), m_port(other.m_port) {}

HostNames& HostNames::operator=(const HostNames& other) {
    if (this != &other) {
        // The other object's lock is released before this one's is taken, so two objects assigned
        // to each other at once cannot deadlock.
        auto names = other.Names();
        std::lock_guard lock(m_mutex);
        m_names = std::move(names);
        m_port = other.m_port;
    }
    return *this;
}

std::vector<std::string> HostNames::Names() const {
    std::lock_guard lock(m_mutex);
    return m_names;
}

void HostNames::Add(const std::string& name) {
    std::string plain;
    int port = 0;
    // A name that does not split is dropped silently; a port in it is ignored.
    if (!SplitHost(name, plain, port)) return;
    std::lock_guard lock(m_mutex);
    if (std::find(m_names.begin(), m_names.end(), plain) == m_names.end()) m_names.push_back(plain);
}

bool HostNames::Accepts(std::string_view host, const std::string& localAddr) const {
    std::string name;
    int port = 0;
    if (!SplitHost(host, name, port)) return false;
    if (name == Lower(localAddr)) return true;
    std::lock_guard lock(m_mutex);
    return std::find(m_names.begin(), m_names.end(), name) != m_names.end();
}

bool HostNames::OwnOrigin(std::string_view origin, const std::string& localAddr) const {
    constexpr std::string_view scheme = "http://";
    if (origin.substr(0, scheme.size()) != scheme) return false;
    const auto host = origin.substr(scheme.size());
    std::string name;
    int port = 0;
    if (!SplitHost(host, name, port)) return false;
    return Accepts(host, localAddr) && (port == 0 ? 80 : port) == m_port;
}

}  // namespace lumiscand
