/*
 * Writes a session as a CBOR map of id and username and reads it back by key, failing when either
 * key is missing or its value has the wrong type.
 */
#include "protocol/session.h"

#include "core/try.h"
#include "protocol/cbor_fields.h"

namespace tarnwick {

void Session::encode(cbor::Writer& w) const {
    w.map_header(2);
    w.key("id");
    w.unsigned_int(id);
    w.key("username");
    w.text(username);
}

Result<Session> Session::from_cbor(cbor::Value& value) {
    TARNWICK_TRY(fields, cbor::Fields::of(value, "struct Session"));
    TARNWICK_TRY(id_value, fields.required("id"));
    TARNWICK_TRY(id, cbor::to_u64(*id_value));
    TARNWICK_TRY(name_value, fields.required("username"));
    TARNWICK_TRY(username, cbor::take_text(*name_value));
    return Session{id, std::move(username)};
}

}  // namespace tarnwick
