#pragma once

#include <span>
#include <string>
#include <variant>

#include "core/error.h"
#include "protocol/cbor_value.h"
#include "protocol/cbor_writer.h"
#include "protocol/connection_permission.h"
#include "protocol/input_event.h"

namespace tarnwick {

struct ClipboardContents {
    std::string text;
    friend bool operator==(const ClipboardContents&, const ClipboardContents&) = default;
};

// What a client sends: three tagged variants, or an input event in its own form.
struct ClientEvent {
    struct CtrlAltDel {
        friend bool operator==(const CtrlAltDel&, const CtrlAltDel&) = default;
    };
    struct ReadClipboard {
        friend bool operator==(const ReadClipboard&, const ReadClipboard&) = default;
    };
    struct WriteClipboard {
        ClipboardContents contents;
        friend bool operator==(const WriteClipboard&, const WriteClipboard&) = default;
    };
    using Input = InputEvent;

    std::variant<CtrlAltDel, ReadClipboard, WriteClipboard, Input> value;

    // Whether a session holding `permissions` may send this event.
    bool allowed(const PermissionSet& permissions) const;

    void encode(cbor::Writer& w) const;
    static Result<ClientEvent> from_cbor(cbor::Value& value);
    // Decodes one complete message; octets after the first item are an error.
    static Result<ClientEvent> from_cbor_bytes(std::span<const std::uint8_t> bytes);

    friend bool operator==(const ClientEvent&, const ClientEvent&) = default;
};

}  // namespace tarnwick
