/*
 * Puts the code in hex after the message, as in "cut short (HTTP/3 error 0x106)".
 */
#include "h3/h3_error.h"

#include <fmt/format.h>

namespace tarnwick::h3 {

Error H3Error::to_error() const { return Error(fmt::format("{} (HTTP/3 error {:#x})", message, code)); }

}  // namespace tarnwick::h3
