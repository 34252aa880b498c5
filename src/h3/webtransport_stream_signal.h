#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "h3/h3_error.h"
#include "h3/h3_varint.h"

namespace tarnwick::h3 {

namespace stream_type {
inline constexpr std::uint64_t control = 0x00;
inline constexpr std::uint64_t push = 0x01;
inline constexpr std::uint64_t qpack_encoder = 0x02;
inline constexpr std::uint64_t qpack_decoder = 0x03;
inline constexpr std::uint64_t webtransport_uni = 0x54;
// Not a stream type but the first varint of a bidirectional stream, where a request
// stream would have a frame type.
inline constexpr std::uint64_t webtransport_bidi = 0x41;
}  // namespace stream_type

enum class UniStreamKind {
    control,
    qpack_encoder,
    qpack_decoder,
    webtransport,
    // Extensions and GREASE: stop reading it with H3_STREAM_CREATION_ERROR; the
    // connection goes on.
    unknown,
};

struct UniStreamHeader {
    UniStreamKind kind;
    std::uint64_t type;
    std::uint64_t session_id = 0;  // webtransport only
    friend bool operator==(const UniStreamHeader&, const UniStreamHeader&) = default;
};

// Reads the header of a peer's unidirectional stream: its type and, for a WebTransport
// stream, the session id. The bytes after the header belong to the stream's content.
// A push stream from a client is H3_STREAM_CREATION_ERROR; a session id that is not a
// client-initiated bidirectional stream id is H3_ID_ERROR.
class UniStreamSignalParser {
public:
    // Advances `input` past the header bytes it takes; the header once complete, after
    // which the parser is done with the stream and is not fed again.
    H3Result<std::optional<UniStreamHeader>> feed(std::span<const std::uint8_t>& input);

private:
    VarintReader reader_;
    std::optional<std::uint64_t> type_;
};

enum class BidiStreamKind {
    webtransport,
    // An HTTP/3 request stream: hand the replay bytes, then the rest of the stream,
    // to a FrameParser.
    request,
};

struct BidiStreamHeader {
    BidiStreamKind kind;
    std::uint64_t session_id = 0;            // webtransport only
    std::vector<std::uint8_t> replay;        // request only: the frame type bytes taken
    friend bool operator==(const BidiStreamHeader&, const BidiStreamHeader&) = default;
};

// Tells a peer's bidirectional stream apart: a WebTransport stream (0x41 + session id)
// or a request stream, whose first varint is a frame type.
class BidiStreamSignalParser {
public:
    // As UniStreamSignalParser::feed.
    H3Result<std::optional<BidiStreamHeader>> feed(std::span<const std::uint8_t>& input);

private:
    VarintReader reader_;
    bool webtransport_ = false;
};

// The header we would write on a WebTransport stream we open: signal and session id.
std::vector<std::uint8_t> encode_webtransport_uni_header(std::uint64_t session_id);
std::vector<std::uint8_t> encode_webtransport_bidi_header(std::uint64_t session_id);

}  // namespace tarnwick::h3
