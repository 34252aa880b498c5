/*
 * Recognises what a peer's new stream is from its first one or two varints, and writes the same
 * header for streams opened locally. Each parser keeps its progress between calls, so a header may
 * arrive split at any byte; an empty optional means more input is needed. Both parsers use a
 * single varint reader twice, first for the signal and then for the session id.
 */
#include "h3/webtransport_stream_signal.h"

#include <fmt/format.h>

namespace tarnwick::h3 {
namespace {

// A session is named by the id of its CONNECT stream, which the client opened.
H3Result<std::uint64_t> check_session_id(std::uint64_t id) {
    // The low two bits of a QUIC stream id give its initiator and direction, and both are zero for
    // a client's bidirectional stream. Ids 0, 4 and 8 pass; 6 fails.
    if (id % 4 != 0) return h3_fail(H3_ID_ERROR, fmt::format("WebTransport session id {} is not a client request stream", id));
    return id;
}

std::vector<std::uint8_t> header(std::uint64_t signal, std::uint64_t session_id) {
    std::vector<std::uint8_t> out;
    (void)append_varint(out, signal);
    (void)append_varint(out, session_id);
    return out;
}

}  // namespace

H3Result<std::optional<UniStreamHeader>> UniStreamSignalParser::feed(std::span<const std::uint8_t>& input) {
    // Once the type is known, later calls skip to the session id. Without this memory, input that
    // ended between the two varints would have its session id read as a type.
    if (!type_) {
        type_ = reader_.feed(input);
        if (!type_) return std::nullopt;
        switch (*type_) {
            case stream_type::control: return UniStreamHeader{UniStreamKind::control, *type_};
            case stream_type::qpack_encoder: return UniStreamHeader{UniStreamKind::qpack_encoder, *type_};
            case stream_type::qpack_decoder: return UniStreamHeader{UniStreamKind::qpack_decoder, *type_};
            case stream_type::push: return h3_fail(H3_STREAM_CREATION_ERROR, "push stream opened by the client");
            // The one type with a second varint, so it leaves the switch to read the session id
            // below.
            case stream_type::webtransport_uni: break;
            default: return UniStreamHeader{UniStreamKind::unknown, *type_};
        }
    }
    const auto session = reader_.feed(input);
    if (!session) return std::nullopt;
    auto checked = check_session_id(*session);
    if (!checked) return std::unexpected(checked.error());
    return UniStreamHeader{UniStreamKind::webtransport, *type_, *checked};
}

H3Result<std::optional<BidiStreamHeader>> BidiStreamSignalParser::feed(std::span<const std::uint8_t>& input) {
    if (!webtransport_) {
        const auto first = reader_.feed(input);
        if (!first) return std::nullopt;
        if (*first != stream_type::webtransport_bidi) {
            // The input has already moved past these bytes, yet they are the request's first frame
            // type. They are copied out so the caller can put them back in front of the remaining
            // stream.
            const auto taken = reader_.bytes();
            return BidiStreamHeader{BidiStreamKind::request, 0, {taken.begin(), taken.end()}};
        }
        webtransport_ = true;
    }
    const auto session = reader_.feed(input);
    if (!session) return std::nullopt;
    auto checked = check_session_id(*session);
    if (!checked) return std::unexpected(checked.error());
    return BidiStreamHeader{BidiStreamKind::webtransport, *checked, {}};
}

std::vector<std::uint8_t> encode_webtransport_uni_header(std::uint64_t session_id) {
    return header(stream_type::webtransport_uni, session_id);
}

std::vector<std::uint8_t> encode_webtransport_bidi_header(std::uint64_t session_id) {
    return header(stream_type::webtransport_bidi, session_id);
}

}  // namespace tarnwick::h3
