#pragma once

#include <boost/system/error_code.hpp>

namespace tarnwick::platform {

// Whether an error from accepting a TCP connection concerns only the one pending
// connection (it went away, or the network refused it), so that the next may well be
// taken, rather than the listening socket itself. Each system reports its own set.
bool concerns_one_connection(const boost::system::error_code& error);

}  // namespace tarnwick::platform
