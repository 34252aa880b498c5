#include "platform/accept_error.h"

#include <winsock2.h>

#include <algorithm>
#include <iterator>

namespace tarnwick::platform {

// What an overlapped accept reports for a client that reset or left before it was taken,
// or that the network dropped.
bool concerns_one_connection(const boost::system::error_code& error) {
    static constexpr int errors[] = {WSAECONNRESET, WSAECONNABORTED, WSAENETDOWN, WSAENETUNREACH, WSAEHOSTUNREACH,
                                     WSAENETRESET,  WSAETIMEDOUT,    ERROR_NETNAME_DELETED};
    return error.category() == boost::system::system_category() &&
           std::ranges::find(errors, error.value()) != std::end(errors);
}

}  // namespace tarnwick::platform
