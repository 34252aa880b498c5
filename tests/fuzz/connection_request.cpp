#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "protocol/connection_request.h"

// The start request body comes from the management system as JSON. An accepted body
// written back with to_json must parse to the same request.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto request = tarnwick::ConnectionRequest::from_json(body);
    if (!request) return 0;
    const std::string json = request->to_json();
    auto again = tarnwick::ConnectionRequest::from_json(json);
    if (!again) {
        std::fprintf(stderr, "re-encoded request does not parse: %s\n", again.error().error.to_string().c_str());
        std::abort();
    }
    if (!(*again == *request)) {
        std::fprintf(stderr, "re-encoded request parses to a different value: %s\n", json.c_str());
        std::abort();
    }
    return 0;
}
