/*
 * Defines the events for clients as one variant over plain payload structs, with functions to
 * write the active one as CBOR and to rebuild it from a parsed value or from raw bytes. The
 * payloads defined here own their strings and byte vectors, so they do not depend on the buffer
 * they were decoded from, and equality compares contents.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "protocol/cbor_value.h"
#include "protocol/cbor_writer.h"
#include "protocol/client_event.h"

namespace tarnwick {

// One encoded H.264 picture.
struct FrameContents {
    std::vector<std::uint8_t> data;
    bool keyframe = false;
    friend bool operator==(const FrameContents&, const FrameContents&) = default;
};

struct CursorShapeContents {
    std::vector<std::uint8_t> shape;
    // Empty when the wire held null or no such key. A present vector with no bytes is a different
    // value and compares unequal to it.
    std::optional<std::vector<std::uint8_t>> xor_shape;
    std::int32_t hotspot_x = 0;
    std::int32_t hotspot_y = 0;
    friend bool operator==(const CursorShapeContents&, const CursorShapeContents&) = default;
};

struct CursorPositionContents {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool visible = false;
    friend bool operator==(const CursorPositionContents&, const CursorPositionContents&) = default;
};

struct CodecChangeContents {
    std::string codec;
    friend bool operator==(const CodecChangeContents&, const CodecChangeContents&) = default;
};

// What the agent sends to clients. Alternatives in wire index order.
struct DesktopEvent {
    using Clipboard = ClipboardContents;
    using VideoFrame = FrameContents;
    using CursorShape = CursorShapeContents;
    using CursorPosition = CursorPositionContents;
    using CodecChange = CodecChangeContents;

    // A default-built event holds Clipboard, the first alternative.
    std::variant<Clipboard, VideoFrame, CursorShape, CursorPosition, CodecChange> value;

    void encode(cbor::Writer& w) const;
    static Result<DesktopEvent> from_cbor(cbor::Value& value);
    static Result<DesktopEvent> from_cbor_bytes(std::span<const std::uint8_t> bytes);

    friend bool operator==(const DesktopEvent&, const DesktopEvent&) = default;
};

}  // namespace tarnwick
