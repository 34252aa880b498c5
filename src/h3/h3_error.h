#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/error.h"

namespace tarnwick::h3 {

// HTTP/3 and QPACK application error codes. A parser that fails names the code the
// connection (or, for request-level faults, the stream) is to be closed with, so the
// endpoint never has to guess it from a message text.
inline constexpr std::uint64_t H3_NO_ERROR = 0x100;
inline constexpr std::uint64_t H3_GENERAL_PROTOCOL_ERROR = 0x101;
inline constexpr std::uint64_t H3_INTERNAL_ERROR = 0x102;
inline constexpr std::uint64_t H3_STREAM_CREATION_ERROR = 0x103;
inline constexpr std::uint64_t H3_CLOSED_CRITICAL_STREAM = 0x104;
inline constexpr std::uint64_t H3_FRAME_UNEXPECTED = 0x105;
inline constexpr std::uint64_t H3_FRAME_ERROR = 0x106;
inline constexpr std::uint64_t H3_EXCESSIVE_LOAD = 0x107;
inline constexpr std::uint64_t H3_ID_ERROR = 0x108;
inline constexpr std::uint64_t H3_SETTINGS_ERROR = 0x109;
inline constexpr std::uint64_t H3_MISSING_SETTINGS = 0x10a;
inline constexpr std::uint64_t H3_REQUEST_REJECTED = 0x10b;
inline constexpr std::uint64_t H3_REQUEST_CANCELLED = 0x10c;
inline constexpr std::uint64_t H3_REQUEST_INCOMPLETE = 0x10d;
inline constexpr std::uint64_t H3_MESSAGE_ERROR = 0x10e;
inline constexpr std::uint64_t QPACK_DECOMPRESSION_FAILED = 0x200;
inline constexpr std::uint64_t QPACK_ENCODER_STREAM_ERROR = 0x201;
inline constexpr std::uint64_t QPACK_DECODER_STREAM_ERROR = 0x202;

struct H3Error {
    std::uint64_t code;
    std::string message;

    // For logs and for callers that only deal in the project's Error.
    Error to_error() const;
    friend bool operator==(const H3Error&, const H3Error&) = default;
};

template <typename T>
using H3Result = std::expected<T, H3Error>;

inline std::unexpected<H3Error> h3_fail(std::uint64_t code, std::string message) {
    return std::unexpected<H3Error>(H3Error{code, std::move(message)});
}

}  // namespace tarnwick::h3
