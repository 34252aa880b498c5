#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "protocol/cbor_value.h"
#include "protocol/cbor_writer.h"

namespace tarnwick {

// One connected client as the capture process and the connected-users window see it.
struct Session {
    std::uint64_t id = 0;
    std::string username;

    void encode(cbor::Writer& w) const;
    static Result<Session> from_cbor(cbor::Value& value);

    friend bool operator==(const Session&, const Session&) = default;
};

}  // namespace tarnwick
