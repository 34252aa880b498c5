/*
 * Lists the IPv4 addresses of the adapters that are up, as text, by fetching the system's adapter
 * list into one buffer and walking its linked entries.
 */
#include "platform/network_interfaces.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <memory>

#include "platform/windows/win32_error.h"

namespace tarnwick::platform {

Result<std::vector<std::string>> local_ipv4_addresses(bool include_loopback) {
    constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The documented way: start with 15 KB and grow to what the call asks for, which can
    // change between calls when an adapter comes up.
    ULONG size = 15 * 1024;
    std::unique_ptr<std::byte[]> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer = std::make_unique<std::byte[]>(size);
        // On overflow the call writes the size it needs into `size`, which the next attempt
        // allocates. After four attempts the overflow is reported as an error.
        status = ::GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()),
                                        &size);
    }
    std::vector<std::string> addresses;
    // No adapter data is an empty list, not a failure.
    if (status == ERROR_NO_DATA) return addresses;
    if (status != ERROR_SUCCESS) return fail_win32("GetAdaptersAddresses", status);
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()); adapter; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp) continue;
        if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK && !include_loopback) continue;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(unicast->Address.lpSockaddr);
            if (ipv4->sin_family != AF_INET) continue;
            const bool loopback = (ntohl(ipv4->sin_addr.s_addr) >> 24) == 127;
            if (loopback && !include_loopback) continue;
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text)) addresses.emplace_back(text);
        }
    }
    return addresses;
}

}  // namespace tarnwick::platform
