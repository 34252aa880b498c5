#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "h3/h3_error.h"
#include "h3/h3_tlv.h"

namespace tarnwick::h3 {

namespace capsule_type {
inline constexpr std::uint64_t close_webtransport_session = 0x2843;
inline constexpr std::uint64_t drain_webtransport_session = 0x78ae;
}  // namespace capsule_type

// The longest reason a close capsule may carry, in bytes.
inline constexpr std::size_t max_close_message_size = 1024;

struct Capsule {
    std::uint64_t type;
    std::vector<std::uint8_t> payload;
    friend bool operator==(const Capsule&, const Capsule&) = default;
};

// Splits the capsule stream that the DATA frame payloads of a CONNECT stream form, fed
// one payload (or any part of one) at a time, since a capsule may span DATA frames.
// The two session capsules above are delivered; other types (datagrams, GREASE) are
// skipped without being stored. A delivered capsule longer than the caller's maximum
// is H3_MESSAGE_ERROR as soon as its length is read. After a failure every call fails
// with the same error.
class CapsuleParser {
public:
    explicit CapsuleParser(std::size_t max_payload);

    H3Result<void> feed(std::span<const std::uint8_t> chunk, std::vector<Capsule>& out);

    // The CONNECT stream ended: fine between capsules, H3_MESSAGE_ERROR inside one.
    H3Result<void> finish() const;

private:
    TlvParser tlv_;
};

struct CloseSession {
    std::uint32_t code = 0;
    std::string message;
    friend bool operator==(const CloseSession&, const CloseSession&) = default;
};

// The whole CLOSE_WEBTRANSPORT_SESSION capsule (type, length, code, message), to be
// sent in a DATA frame followed by FIN. A message above the limit is cut at the last
// whole UTF-8 character that fits.
std::vector<std::uint8_t> encode_close_session_capsule(std::uint32_t code, std::string_view message);

// Decodes the capsule's payload: shorter than 4 bytes, a message above the limit or a
// message that is not UTF-8 is H3_MESSAGE_ERROR.
H3Result<CloseSession> decode_close_session(std::span<const std::uint8_t> payload);

}  // namespace tarnwick::h3
