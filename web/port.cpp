// Port numbers and service names. /etc/services is read once, at the first name looked up.
#include "web/port.h"

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "web/text.h"

namespace web {

namespace {

// The port field of an /etc/services line read as the C library's strtoul would: an optional
// "+", then the leading digits, whatever follows them. Nothing for no digits, 0 or past 65535.
std::optional<uint16_t> parseServicePort(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    unsigned long port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || port == 0 || port > 65535) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(port);
}

using ServiceTable = std::unordered_map<std::string, uint16_t>;

// Entries of /etc/services ("name port/protocol aliases... # comment") for tcp, over the
// built-in ones, read once on the first lookup.
const ServiceTable &tcpServices() {
    static const ServiceTable table = [] {
        ServiceTable services{{"ftp", 21},    {"ftps", 990},  {"gopher", 70}, {"http", 80},
                              {"https", 443}, {"imap2", 143}, {"imap3", 220}, {"imaps", 993},
                              {"pop3", 110},  {"pop3s", 995}, {"smtp", 25},   {"ssh", 22},
                              {"telnet", 23}};
        std::ifstream file("/etc/services");
        std::string line;
        while (std::getline(file, line)) {
            line = line.substr(0, line.find('#'));
            std::istringstream words(line);
            std::string name, portAndProtocol, alias;
            if (!(words >> name >> portAndProtocol)) {
                continue;
            }
            size_t slash = portAndProtocol.find('/');
            if (slash == std::string::npos || portAndProtocol.substr(slash + 1) != "tcp") {
                continue;
            }
            const std::optional<uint16_t> port = parseServicePort(portAndProtocol.substr(0, slash));
            if (!port) {
                continue;
            }
            services[name] = *port;
            while (words >> alias) {
                services[alias] = *port;
            }
        }
        return services;
    }();
    return table;
}

// A sign and decimal digits only (none at all read as 0): that number, capped so that it stays
// in 64 bits however many digits there are. Nothing for any other text, which may name a service.
std::optional<int64_t> parsePortNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value > 1000000 ? 1000000 : value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

} // namespace

Result<uint16_t, std::string> resolveListenPort(std::string_view address) {
    const std::string whole(address);
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return unexpected("listen tcp: address " + whole + ": missing port in address");
    }
    if (address.substr(0, colon).find(':') != std::string_view::npos) {
        return unexpected("listen tcp: address " + whole + ": too many colons in address");
    }
    if (address.find('[') != std::string_view::npos) {
        return unexpected("listen tcp: address " + whole + ": unexpected '[' in address");
    }
    if (address.find(']') != std::string_view::npos) {
        return unexpected("listen tcp: address " + whole + ": unexpected ']' in address");
    }
    const std::string portText(address.substr(colon + 1));
    if (const std::optional<int64_t> number = parsePortNumber(portText)) {
        if (*number < 0 || *number > 65535) {
            return unexpected("listen tcp: address " + portText + ": invalid port");
        }
        return static_cast<uint16_t>(*number);
    }
    std::string name = portText;
    for (char &c : name) {
        c = lowerAscii(c);
    }
    const ServiceTable &services = tcpServices();
    if (auto found = services.find(name); found != services.end()) {
        return found->second;
    }
    return unexpected("listen tcp: address tcp/" + portText + ": unknown port");
}

} // namespace web
