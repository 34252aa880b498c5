/*
 * Collects, as dotted text, the IPv4 addresses of interfaces that are up, in the order the system
 * lists them and without repeats.
 */
#include "platform/network_interfaces.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace tarnwick::platform {

Result<std::vector<std::string>> local_ipv4_addresses(bool include_loopback) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return fail(std::string("Failed to list network interfaces: ") + std::strerror(errno));
    // Frees the whole list on return; the loop only borrows its entries.
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, &freeifaddrs);
    std::vector<std::string> addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP)) continue;
        if ((entry->ifa_flags & IFF_LOOPBACK) && !include_loopback) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
        // Several interfaces can carry the same address; the first one keeps its place.
        if (std::ranges::find(addresses, std::string(text)) == addresses.end()) addresses.emplace_back(text);
    }
    return addresses;
}

}  // namespace tarnwick::platform
