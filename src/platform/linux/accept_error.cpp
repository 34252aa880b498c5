#include "platform/accept_error.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace tarnwick::platform {

// What Linux's accept reports for a connection that failed before or while it was taken
// (accept(2) asks callers to treat the pending network errors like EAGAIN).
bool concerns_one_connection(const boost::system::error_code& error) {
    static constexpr int errors[] = {ECONNABORTED, EPROTO,    EPERM,        ENETDOWN,   ENOPROTOOPT,
                                     EHOSTDOWN,    ENONET,    EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH};
    return error.category() == boost::system::system_category() &&
           std::ranges::find(errors, error.value()) != std::end(errors);
}

}  // namespace tarnwick::platform
