#pragma once

#include <string_view>

#include "core/error.h"

namespace tarnwick {

// The network ID carried by a management client's common name "<hex digits>.tarnwick":
// a view into `common_name` (empty for exactly ".tarnwick"). Any other form is the error
// "prefix contains non-hex characters".
Result<std::string_view> extract_network_id(std::string_view common_name);

}  // namespace tarnwick
