#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace tarnwick::platform {

// The IPv4 addresses of this machine's interfaces that are up, in dotted-quad form;
// loopback addresses only when `include_loopback`.
Result<std::vector<std::string>> local_ipv4_addresses(bool include_loopback);

}  // namespace tarnwick::platform
