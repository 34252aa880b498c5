/*
 * Checks the HTTP/3 and WebTransport byte formats from the bottom up: varints, frames, settings,
 * stream signals, capsules, control and request streams, error codes, QPACK and the CONNECT check.
 * Fixed byte sequences pin the encodings, and the parsers run on streams cut at many places,
 * because their results must not depend on how the bytes arrive. A parser keeps state between
 * calls to feed, so a new stream needs a fresh one. Results collect in a vector or events object
 * owned by the caller, and finish, where a parser has it, tells whether the stream stopped at a
 * permitted point. Failures are compared by error code, not by message text.
 */
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nghttp3/nghttp3.h>

#include "h3/h3_frame.h"
#include "h3/h3_settings.h"
#include "h3/h3_stream_reader.h"
#include "h3/h3_varint.h"
#include "h3/qpack_codec.h"
#include "h3/webtransport_capsule.h"
#include "h3/webtransport_connect.h"
#include "h3/webtransport_error_code.h"
#include "h3/webtransport_stream_signal.h"

namespace tarnwick::h3 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the pieces in order, so a test can mix hand-written bytes with encoder output. Empty
// pieces add nothing.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------- varints

TEST(Varint, EncodesShortestAndDecodesAtEveryLengthBoundary) {
    // `bytes` is the one shortest encoding of `value`, so its size also serves as the expected
    // length.
    struct Case {
        std::uint64_t value;
        Bytes bytes;
    };
    // The top two bits of the first byte choose a length of 1, 2, 4 or 8 bytes, and the rest is
    // the value, big-endian. The rows sit on both sides of each step: 63 fits in six bits, while
    // 64 needs two bytes, 0x40 for the length marker and 0x40 for the value.
    const Case cases[] = {
        {0, {0x00}},
        {63, {0x3f}},
        {64, {0x40, 0x40}},
        {16383, {0x7f, 0xff}},
        {16384, {0x80, 0x00, 0x40, 0x00}},
        {(1u << 30) - 1, {0xbf, 0xff, 0xff, 0xff}},
        {1u << 30, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
        {varint_max, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Bytes encoded;
        ASSERT_TRUE(append_varint(encoded, c.value));
        EXPECT_EQ(encoded, c.bytes);
        EXPECT_EQ(varint_size(c.value), c.bytes.size());

        // The extra byte shows that the decoder takes the length from the first byte and not from
        // the size of the span.
        Bytes with_tail = concat({c.bytes, {0xAA}});
        const auto decoded = decode_varint(with_tail);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->value, c.value);
        EXPECT_EQ(decoded->length, c.bytes.size());
        // Starts at n = 0, so the empty input is refused along with every shorter prefix.
        for (std::size_t n = 0; n < c.bytes.size(); ++n) {
            EXPECT_FALSE(decode_varint(std::span(c.bytes).first(n))) << "prefix of " << n;
        }

        // One byte at a time through the streaming reader.
        VarintReader reader;
        std::optional<std::uint64_t> got;
        for (std::size_t i = 0; i < c.bytes.size(); ++i) {
            // Checked before the byte goes in, so a reader that reports a value too early is
            // caught.
            EXPECT_FALSE(got);
            std::span<const std::uint8_t> one(&c.bytes[i], 1);
            got = reader.feed(one);
            // The reader takes the span by reference and moves it past what it used. An empty span
            // means that the byte was consumed.
            EXPECT_TRUE(one.empty());
        }
        EXPECT_EQ(got, c.value);
    }

    // One above the maximum needs 63 bits, and two of the 64 are taken by the length marker. The
    // refusal must leave the output buffer as it was, with no half-written bytes.
    Bytes untouched;
    EXPECT_FALSE(append_varint(untouched, varint_max + 1));
    EXPECT_TRUE(untouched.empty());
    // Longer than needed is still a valid encoding on the wire.
    EXPECT_EQ(decode_varint(Bytes{0x40, 0x25})->value, 37u);
    // In 0xc2 the top bits 11 announce eight bytes, and the remaining 0x02 becomes the highest
    // byte of the value.
    EXPECT_EQ(decode_varint(Bytes{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c})->value, 151288809941952652u);
}

// ---------------------------------------------------------------- frames

// Feeds `stream` in two chunks split at `cut`, or one byte at a time when cut is npos.
H3Result<std::vector<Frame>> parse_split(FrameParser& parser, const Bytes& stream, std::size_t cut) {
    std::vector<Frame> frames;
    std::vector<std::span<const std::uint8_t>> chunks;
    // No real cut can equal npos, which makes it usable as the marker for byte-by-byte feeding.
    // The chunks only point into `stream`; nothing is copied.
    if (cut == std::string::npos) {
        for (const auto& b : stream) chunks.emplace_back(&b, 1);
    } else {
        // A cut at 0 or at the full size makes one chunk empty, so feeding nothing is covered as
        // well.
        chunks = {std::span(stream).first(cut), std::span(stream).subspan(cut)};
    }
    for (auto chunk : chunks) {
        auto fed = parser.feed(chunk, frames);
        // Frames gathered before the failure are dropped here, and the caller gets the error
        // alone.
        if (!fed) return std::unexpected(fed.error());
    }
    return frames;
}

TEST(FrameParser, SameFramesWhereverTheStreamIsSplit) {
    const Bytes headers_payload = text_bytes("qpack-block");
    const Bytes data_payload(300, 0x5A);  // a two-byte length
    // The skipped frames lie between known ones, so a wrong skip would shift what follows. The
    // second reserved type is 31 * 1000 + 33 = 31033, above 16383 and therefore four bytes long,
    // and its 70-byte payload needs a two-byte length.
    Bytes stream = concat({
        encode_settings_frame(server_settings()),
        {0x21, 0x03, 0x01, 0x02, 0x03},  // GREASE frame, skipped
        encode_frame(0x1f * 1000 + 0x21, Bytes(70, 0)),  // multi-byte reserved type, skipped
        encode_headers_frame(headers_payload),
        encode_data_frame({}),
        encode_data_frame(data_payload),
    });
    // The settings payload starts after one type byte and one length byte and runs for 0x12 = 18
    // bytes. The skipped frames leave no entry, while the empty DATA frame does.
    const std::vector<Frame> expected = {
        {frame_type::settings, Bytes(stream.begin() + 2, stream.begin() + 2 + 0x12)},
        {frame_type::headers, headers_payload},
        {frame_type::data, {}},
        {frame_type::data, data_payload},
    };
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        // The limit of 1024 is well above the largest payload here, 300 bytes, so only the
        // position of the cut can make a difference.
        FrameParser parser(1024);
        const auto frames = parse_split(parser, stream, cut);
        ASSERT_TRUE(frames) << "cut at " << cut << ": " << frames.error().message;
        ASSERT_EQ(*frames, expected) << "cut at " << cut;
        EXPECT_TRUE(parser.finish());
    }
    FrameParser bytewise(1024);
    EXPECT_EQ(parse_split(bytewise, stream, std::string::npos), expected);

    // A stream that stops inside a frame, even inside its type, is a framing error.
    for (std::size_t end : {std::size_t{1}, std::size_t{5}, stream.size() - 1}) {
        // Of the three ends, 1 leaves the SETTINGS type without its length, 5 stops inside that
        // frame's payload, and size - 1 lacks the last byte of the final DATA frame.
        FrameParser parser(1024);
        std::vector<Frame> frames;
        // Feeding a partial frame is no error in itself, since more bytes may follow. Only finish
        // can tell that they will not.
        ASSERT_TRUE(parser.feed(std::span(stream).first(end), frames));
        ASSERT_FALSE(parser.finish());
        EXPECT_EQ(parser.finish().error().code, H3_FRAME_ERROR);
    }
}

TEST(FrameParser, RefusesOversizeFrameFromItsLengthAlone) {
    std::vector<Frame> frames;
    // The length 0x10 is 16, equal to the limit, so the bound is inclusive. The refusal below
    // starts at 0x11 = 17.
    FrameParser at_limit(16);
    EXPECT_TRUE(at_limit.feed(Bytes{0x01, 0x10}, frames));  // exactly the limit: waits for the payload

    FrameParser parser(16);
    // Only type and length arrive: no payload byte has to be offered for the refusal.
    const auto fed = parser.feed(Bytes{0x00, 0x11}, frames);
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().code, H3_EXCESSIVE_LOAD);
    // The parser stays failed rather than resynchronising inside the payload.
    EXPECT_EQ(parser.feed(encode_data_frame({}), frames).error().code, H3_EXCESSIVE_LOAD);
    // Covers both parsers above: the one still waiting for its payload and the one that failed
    // have reported no frame.
    EXPECT_TRUE(frames.empty());

    // An unknown frame is dropped as it streams past, so its size does not matter.
    FrameParser skipping(16);
    // Announces 2^62 - 1 payload bytes, far more than could be buffered. The parser has to count
    // them down without storing them, and the limit of 16 applies only to frames it would keep.
    Bytes huge_grease = encode_frame_header(0x21, varint_max);
    EXPECT_TRUE(skipping.feed(huge_grease, frames));
    EXPECT_TRUE(skipping.feed(Bytes(100000, 0), frames));
    EXPECT_TRUE(frames.empty());

    // Type 0x06 is PING in HTTP/2 and reserved in HTTP/3, so it must be refused and not skipped
    // like an unknown type. It fails even with an empty payload.
    FrameParser http2(16);
    EXPECT_EQ(http2.feed(Bytes{0x06, 0x00}, frames).error().code, H3_FRAME_UNEXPECTED);
}

// ---------------------------------------------------------------- settings

TEST(Settings, ControlStreamPrefaceIsExactlyWhatBrowsersAccept) {
    // Read as stream type 0x00, frame type 0x04 and length 0x12 = 18, followed by four id and
    // value pairs. The ids take 1, 1, 4 and 8 bytes and each value takes one, so 2 + 2 + 5 + 9 =
    // 18. Comparing whole byte strings also fixes the order of the settings.
    const Bytes expected = {0x00, 0x04, 0x12, 0x08, 0x01, 0x33, 0x01, 0xab, 0x60, 0x37, 0x42, 0x01,
                            0xc0, 0x00, 0x00, 0x00, 0xc6, 0x71, 0x70, 0x6a, 0x01};
    EXPECT_EQ(server_control_stream_preface(), expected);
}

TEST(Settings, DecodesClientSettingsAndRefusesMalformedOnes) {
    // Writes the pairs just as given, repeats and bad values included, so the refusal cases below
    // can use it too.
    auto pairs = [](std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> list) {
        Bytes out;
        for (auto [id, value] : list) {
            EXPECT_TRUE(append_varint(out, id));
            EXPECT_TRUE(append_varint(out, value));
        }
        return out;
    };
    // What a browser sends, GREASE and unknown ids included.
    const auto browser = decode_settings(pairs({{0x01, 65536}, {0x07, 100}, {0x06, 16384}, {0x33, 1}, {0xffd277, 1},
                                                {0x2b603742, 1}, {0x1f * 7 + 0x21, 12345}}));
    // Stops the test here on failure, since the checks below dereference the result.
    ASSERT_TRUE(browser) << browser.error().message;
    EXPECT_EQ(browser->qpack_max_table_capacity, 65536u);
    EXPECT_EQ(browser->qpack_blocked_streams, 100u);
    EXPECT_EQ(browser->max_field_section_size, 16384u);
    EXPECT_TRUE(browser->h3_datagram);
    EXPECT_TRUE(browser->webtransport_draft02);
    // Id 0x08 is not in the list above, so the flag has to keep its default of false.
    EXPECT_FALSE(browser->enable_connect_protocol);

    struct Bad {
        const char* what;
        Bytes payload;
        std::uint64_t code;
    };
    // Two kinds of failure are told apart. Complete pairs with forbidden content give
    // H3_SETTINGS_ERROR, and a payload that ends inside a pair gives H3_FRAME_ERROR. In the row
    // cut in a value, 0x40 announces a two-byte varint of which only one byte is there. A repeat
    // is refused even when the id is unknown or the value is the same.
    const Bad bad[] = {
        {"repeated known id", pairs({{0x33, 1}, {0x01, 0}, {0x33, 1}}), H3_SETTINGS_ERROR},
        {"repeated unknown id", pairs({{0x21, 1}, {0x21, 2}}), H3_SETTINGS_ERROR},
        {"HTTP/2 id", pairs({{0x04, 65535}}), H3_SETTINGS_ERROR},
        {"boolean above 1", pairs({{0x33, 2}}), H3_SETTINGS_ERROR},
        {"cut in a value", Bytes{0x33, 0x40}, H3_FRAME_ERROR},
        {"id without value", Bytes{0x33}, H3_FRAME_ERROR},
    };
    for (const Bad& b : bad) {
        const auto decoded = decode_settings(b.payload);
        ASSERT_FALSE(decoded) << b.what;
        EXPECT_EQ(decoded.error().code, b.code) << b.what;
    }
}

// ---------------------------------------------------------------- stream signals

// Feeds one byte at a time; returns the header (or error) and the bytes left after it.
template <typename Parser, typename Header>
std::pair<H3Result<std::optional<Header>>, Bytes> signal_bytewise(const Bytes& stream) {
    Parser parser;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        // `rest` starts at the current byte and `one` is its first byte only, so the parser can
        // never look ahead.
        std::span<const std::uint8_t> rest = std::span(stream).subspan(i);
        std::span<const std::uint8_t> one = rest.first(1);
        auto result = parser.feed(one);
        // An empty optional means that the parser wants more bytes. The loop ends at an error or
        // at a complete header, whichever comes first.
        if (!result || *result) {
            EXPECT_TRUE(one.empty());
            // The byte just fed belongs to the header, so what is left starts one after it.
            return {std::move(result), Bytes(rest.begin() + 1, rest.end())};
        }
    }
    // Running out of input is a success that holds no header. Callers therefore have to test both
    // `result` and `*result`.
    return {std::optional<Header>{}, {}};
}

TEST(StreamSignal, UnidirectionalStreamTypes) {
    struct Case {
        Bytes stream;
        std::optional<UniStreamHeader> header;  // nullopt: fails with `code`
        std::uint64_t code = 0;
    };
    // The accepted streams end in a byte or more after the header, to show that the parser stops
    // in time. 0x40 0x54 is the value 0x54 in two bytes, and a session id follows it. An id has to
    // be that of a client-initiated bidirectional stream, a multiple of 4: 0x44 = 68 passes, 0x02
    // does not. Type 0x01 is a push stream, which a client may not open.
    const Case cases[] = {
        {{0x00, 0x04}, UniStreamHeader{UniStreamKind::control, 0x00}},
        {{0x02, 0x3f}, UniStreamHeader{UniStreamKind::qpack_encoder, 0x02}},
        {{0x03, 0x00}, UniStreamHeader{UniStreamKind::qpack_decoder, 0x03}},
        {{0x40, 0x54, 0x00, 't', 'o'}, UniStreamHeader{UniStreamKind::webtransport, 0x54, 0}},
        {{0x40, 0x54, 0x40, 0x44, 't'}, UniStreamHeader{UniStreamKind::webtransport, 0x54, 0x44}},
        {{0x80, 0x00, 0x00, 0x21, 0x09}, UniStreamHeader{UniStreamKind::unknown, 0x21}},
        {{0x01, 0x00}, std::nullopt, H3_STREAM_CREATION_ERROR},
        {{0x40, 0x54, 0x02}, std::nullopt, H3_ID_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.stream));
        const auto [result, rest] = signal_bytewise<UniStreamSignalParser, UniStreamHeader>(c.stream);
        if (!c.header) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, c.code);
            // A refused stream has no header to compare, so the checks below do not apply to it.
            continue;
        }
        ASSERT_TRUE(result && *result);
        EXPECT_EQ(**result, *c.header);
        const std::size_t header_size = c.stream.size() - rest.size();
        EXPECT_EQ(rest, Bytes(c.stream.begin() + static_cast<std::ptrdiff_t>(header_size), c.stream.end()));
    }
}

TEST(StreamSignal, BidirectionalWebTransportOrRequest) {
    const Bytes headers = encode_headers_frame(text_bytes("block"));
    struct Case {
        Bytes stream;
        BidiStreamHeader header;
    };
    // 0x41 followed by a session id marks a WebTransport stream. Any other first value here is the
    // type of a request's first frame, and the parser has already consumed it by the time it can
    // tell. The third field therefore returns those bytes to the caller, while WebTransport
    // streams leave it empty.
    const Case cases[] = {
        {{0x40, 0x41, 0x00, 'a', 'b'}, {BidiStreamKind::webtransport, 0, {}}},
        {{0x40, 0x41, 0x08, 'a'}, {BidiStreamKind::webtransport, 8, {}}},
        {headers, {BidiStreamKind::request, 0, {0x01}}},
        // A frame type spelt with two bytes has to be handed on with both of them.
        {concat({{0x40, 0x01}, Bytes(headers.begin() + 1, headers.end())}), {BidiStreamKind::request, 0, {0x40, 0x01}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.stream));
        const auto [result, rest] = signal_bytewise<BidiStreamSignalParser, BidiStreamHeader>(c.stream);
        ASSERT_TRUE(result && *result);
        EXPECT_EQ(**result, c.header);
        if (c.header.kind == BidiStreamKind::request) {
            // Feeding the replayed bytes first and the remainder second must give the original
            // HEADERS frame. Without the replay, the frame's length would be read as its type.
            FrameParser parser(64);
            std::vector<Frame> frames;
            ASSERT_TRUE(parser.feed((*result)->replay, frames));
            ASSERT_TRUE(parser.feed(rest, frames));
            EXPECT_EQ(frames, (std::vector<Frame>{{frame_type::headers, text_bytes("block")}}));
        }
    }
    // Session id 1 is not a multiple of 4, so it cannot name a client-initiated bidirectional
    // stream.
    const auto [bad, rest] = signal_bytewise<BidiStreamSignalParser, BidiStreamHeader>({0x40, 0x41, 0x01});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, H3_ID_ERROR);
    // The signal values 0x41 and 0x54 are above 63 and so take two bytes even in the shortest
    // encoding.
    EXPECT_EQ(encode_webtransport_bidi_header(4), (Bytes{0x40, 0x41, 0x04}));
    EXPECT_EQ(encode_webtransport_uni_header(0), (Bytes{0x40, 0x54, 0x00}));
}

// ---------------------------------------------------------------- capsules

TEST(Capsule, CloseCapsuleBytes) {
    // The type takes two bytes, the length one, and the code is always four bytes, big-endian. An
    // empty reason adds nothing, which leaves a payload of 4.
    EXPECT_EQ(encode_close_session_capsule(0, ""), (Bytes{0x68, 0x43, 0x04, 0x00, 0x00, 0x00, 0x00}));
    // The length 0x11 is 17: four bytes of code and 13 of text. 0x03e8 is 1000.
    EXPECT_EQ(encode_close_session_capsule(1000, "Invalid token"),
              concat({{0x68, 0x43, 0x11, 0x00, 0x00, 0x03, 0xe8}, text_bytes("Invalid token")}));
    // An over-long reason is cut before a character that would not fit whole.
    const std::string reason = std::string(1023, 'a') + "\xc3\xa9";
    // The reason is 1023 + 2 = 1025 bytes against a limit of 1024. Cutting at the limit would keep
    // half of the two-byte character, so both of its bytes go.
    const Bytes cut = encode_close_session_capsule(7, reason);
    // Skips two bytes of type and two of length. The payload is 4 + 1023 = 1027 bytes, too long
    // for a one-byte length.
    const auto decoded = decode_close_session(std::span(cut).subspan(4));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->message, std::string(1023, 'a'));
}

TEST(Capsule, ParserFollowsCapsulesAcrossDataFrames) {
    const Bytes close = encode_close_session_capsule(1000, "Invalid token");
    const Bytes stream = concat({
        {0x17, 0x03, 0xAA, 0xBB, 0xCC},  // GREASE capsule
        {0x00, 0x02, 0x00, 0x01},        // datagram capsule, unused: skipped
        close,
        {0x80, 0x00, 0x78, 0xae, 0x00},  // drain
    });
    // Only the close and drain capsules are reported. The close payload starts at offset 3 because
    // its length, 17, fits in one byte.
    const std::vector<Capsule> expected = {
        {capsule_type::close_webtransport_session, Bytes(close.begin() + 3, close.end())},
        {capsule_type::drain_webtransport_session, {}},
    };
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        // Two cuts make three chunks, so a capsule header can arrive in three parts. `cut2` starts
        // at `cut`, which also gives an empty middle chunk, and its step of 3 keeps the number of
        // runs down.
        for (std::size_t cut2 = cut; cut2 <= stream.size(); cut2 += 3) {
            // 1028 is the largest close payload: four bytes of code and 1024 of message.
            CapsuleParser parser(1028);
            std::vector<Capsule> capsules;
            const auto s = std::span(stream);
            ASSERT_TRUE(parser.feed(s.first(cut), capsules));
            ASSERT_TRUE(parser.feed(s.subspan(cut, cut2 - cut), capsules));
            ASSERT_TRUE(parser.feed(s.subspan(cut2), capsules));
            ASSERT_EQ(capsules, expected) << "cuts at " << cut << ", " << cut2;
            EXPECT_TRUE(parser.finish());
        }
    }
    const auto decoded = decode_close_session(expected[0].payload);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (CloseSession{1000, "Invalid token"}));

    // Five bytes hold the type, the length and two of the 17 payload bytes. Feeding them succeeds,
    // and the missing rest shows only at finish.
    CapsuleParser cut_short(1028);
    std::vector<Capsule> capsules;
    ASSERT_TRUE(cut_short.feed(std::span(close).first(5), capsules));
    EXPECT_EQ(cut_short.finish().error().code, H3_MESSAGE_ERROR);

    // 0x50 0x05 is the length 0x1005 = 4101, above 1028. The refusal comes from the header, before
    // a payload byte has arrived.
    CapsuleParser oversize(1028);
    EXPECT_EQ(oversize.feed(Bytes{0x68, 0x43, 0x50, 0x05}, capsules).error().code, H3_MESSAGE_ERROR);
}

TEST(Capsule, CloseSessionPayloadChecks) {
    struct Case {
        const char* what;
        Bytes payload;
        bool ok;
    };
    // The limit applies to the message alone, so 4 + 1024 bytes pass and 4 + 1025 do not. In the
    // last row 0xC3 opens a two-byte character, but 0x28 cannot continue one.
    const Case cases[] = {
        {"code only", {0, 0, 0, 1}, true},
        {"longest message", concat({{0, 0, 0, 1}, Bytes(1024, 'x')}), true},
        {"message one byte too long", concat({{0, 0, 0, 1}, Bytes(1025, 'x')}), false},
        {"code cut short", {0, 0, 1}, false},
        {"not UTF-8", {0, 0, 0, 1, 0xC3, 0x28}, false},
    };
    for (const Case& c : cases) {
        const auto decoded = decode_close_session(c.payload);
        EXPECT_EQ(decoded.has_value(), c.ok) << c.what;
        if (!decoded) {
            EXPECT_EQ(decoded.error().code, H3_MESSAGE_ERROR) << c.what;
        }
    }
}

// ---------------------------------------------------------------- stream readers

TEST(ControlStreamReader, SettingsFirstAndOnlyControlFrames) {
    const Bytes settings = encode_settings_frame(std::vector<Setting>{{setting_id::h3_datagram, 1}});
    // The payload is a single varint, the id 8 expected below.
    const Bytes goaway = encode_frame(frame_type::goaway, Bytes{0x08});
    {
        ControlStreamReader reader(1024);
        ControlEvents events;
        const Bytes stream = concat({settings, {0x21, 0x00}, goaway, encode_frame(frame_type::max_push_id, Bytes{0x00})});
        // The same events object is passed on every call, so what an earlier byte completed is
        // still there at the end.
        for (const auto& b : stream) ASSERT_TRUE(reader.feed(std::span(&b, 1), events));
        ASSERT_TRUE(events.settings);
        EXPECT_TRUE(events.settings->h3_datagram);
        EXPECT_EQ(events.goaway, 8u);
    }
    struct Bad {
        const char* what;
        Bytes stream;
        std::uint64_t code;
    };
    // The code depends on what came before. DATA as the first known frame gives
    // H3_MISSING_SETTINGS, while HEADERS after a valid SETTINGS gives H3_FRAME_UNEXPECTED. A
    // GREASE frame is skipped but does not count as the required first frame, which is what the
    // second row shows.
    const Bad bad[] = {
        {"GOAWAY before SETTINGS", goaway, H3_MISSING_SETTINGS},
        {"GREASE before SETTINGS is fine, DATA is not", concat({{0x21, 0x00}, encode_data_frame({})}), H3_MISSING_SETTINGS},
        {"second SETTINGS", concat({settings, settings}), H3_FRAME_UNEXPECTED},
        {"HEADERS", concat({settings, encode_headers_frame({})}), H3_FRAME_UNEXPECTED},
        {"GOAWAY with two integers", concat({settings, encode_frame(frame_type::goaway, Bytes{0x00, 0x00})}), H3_FRAME_ERROR},
        {"repeated setting", encode_settings_frame(std::vector<Setting>{{0x33, 1}, {0x33, 1}}), H3_SETTINGS_ERROR},
    };
    for (const Bad& b : bad) {
        ControlStreamReader reader(1024);
        ControlEvents events;
        const auto fed = reader.feed(b.stream, events);
        ASSERT_FALSE(fed) << b.what;
        EXPECT_EQ(fed.error().code, b.code) << b.what;
        // SETTINGS would be valid on a fresh reader. Getting the old code back shows that the
        // first error sticks.
        EXPECT_EQ(reader.feed(settings, events).error().code, b.code) << b.what;
    }
    // A static call, so the result cannot depend on what a reader has seen: the end of a control
    // stream is an error at any point.
    EXPECT_EQ(ControlStreamReader::ended().code, H3_CLOSED_CRITICAL_STREAM);
}

TEST(RequestStreamReader, HeadersThenCapsulesInData) {
    const Bytes close = encode_close_session_capsule(0, "");
    const Bytes headers = encode_headers_frame(text_bytes("block"));
    // The close capsule straddles two DATA frames, with a GREASE frame between them.
    const Bytes stream = concat({headers, encode_data_frame(Bytes{0x17, 0x01, 0xEE}),
                                 encode_data_frame(std::span(close).first(3)), {0x21, 0x00},
                                 encode_data_frame(std::span(close).subspan(3))});
    // One reader takes the whole stream, so the state of a half-read capsule has to survive both
    // the end of a DATA frame and the skipped frame after it.
    RequestStreamReader reader(1024, 1028);
    RequestEvents events;
    for (const auto& b : stream) ASSERT_TRUE(reader.feed(std::span(&b, 1), events));
    EXPECT_EQ(events.header_block, text_bytes("block"));
    // The payload is four zero bytes, code 0 with no message. The GREASE capsule in the first DATA
    // frame is not reported.
    EXPECT_EQ(events.capsules, (std::vector<Capsule>{{capsule_type::close_webtransport_session, Bytes(4, 0)}}));
    EXPECT_TRUE(reader.finish());

    struct Bad {
        const char* what;
        Bytes stream;
        std::uint64_t code;
        // Set for streams that are acceptable as far as they go and fail only because they end
        // there.
        bool at_finish = false;
    };
    // A second HEADERS frame is taken as trailers, after which DATA is refused. The oversize
    // capsule announces 0x1000 = 4096 bytes. The last row passes five of the capsule's seven bytes
    // inside a complete DATA frame, so the framing is whole and only the capsule is cut.
    const Bad bad[] = {
        {"DATA before HEADERS", encode_data_frame({}), H3_FRAME_UNEXPECTED},
        {"SETTINGS on a request stream", concat({headers, encode_settings_frame({})}), H3_FRAME_UNEXPECTED},
        {"DATA after trailers", concat({headers, headers, encode_data_frame({})}), H3_FRAME_UNEXPECTED},
        {"oversize capsule", concat({headers, encode_data_frame(Bytes{0x68, 0x43, 0x50, 0x00})}), H3_MESSAGE_ERROR},
        {"FIN before HEADERS", {}, H3_REQUEST_INCOMPLETE, true},
        {"FIN inside a capsule", concat({headers, encode_data_frame(std::span(close).first(5))}), H3_MESSAGE_ERROR, true},
    };
    for (const Bad& b : bad) {
        RequestStreamReader r(1024, 1028);
        RequestEvents e;
        const auto fed = r.feed(b.stream, e);
        // finish is called only when feed succeeded. If feed fails too early, its error is
        // compared instead and a wrong code shows up.
        const auto result = b.at_finish && fed ? r.finish() : fed;
        ASSERT_FALSE(result) << b.what;
        EXPECT_EQ(result.error().code, b.code) << b.what;
    }
}

// ---------------------------------------------------------------- error codes

TEST(ErrorCode, MapsBothWaysAndRefusesReservedValues) {
    // Reserved values come once in every 31, so the mapping skips one after each 30 codes: http3 =
    // first + code + code / 30. For code 29 nothing is added, for 30 it is 1, giving 31, and for
    // 1000 it is 33. The last row checks that the largest 32-bit code lands exactly on the end of
    // the range.
    const std::pair<std::uint32_t, std::uint64_t> pairs[] = {
        {0, 0x52e4a40fa8db},
        {29, 0x52e4a40fa8db + 29},
        {30, 0x52e4a40fa8db + 31},
        {255, 0x52e4a40fa8db + 255 + 8},
        {1000, 0x52e4a40fa8db + 1000 + 33},
        {0xffffffff, webtransport_code_last},
    };
    for (auto [code, http3] : pairs) {
        EXPECT_EQ(to_http3_error_code(code), http3) << code;
        EXPECT_EQ(from_http3_error_code(http3), code) << code;
    }
    // The direct neighbours of the range, and an ordinary HTTP/3 error code far below it.
    for (std::uint64_t outside : {webtransport_code_first - 1, webtransport_code_last + 1, std::uint64_t{0x100}}) {
        EXPECT_FALSE(from_http3_error_code(outside));
    }
    // Across many runs of 31: every value is either a reserved GREASE code or the image
    // of exactly the code it maps back to.
    std::uint32_t next = 0;
    // Covers 50 runs of 31 values, each with exactly one reserved value in it.
    for (std::uint64_t h = webtransport_code_first; h < webtransport_code_first + 31 * 50; ++h) {
        const bool grease = (h - 0x21) % 0x1f == 0;
        const auto code = from_http3_error_code(h);
        EXPECT_EQ(code.has_value(), !grease) << std::hex << h;
        if (code) {
            // `next` grows only on mapped values, so this proves that the codes come out in order,
            // with no gap or repeat around a reserved value.
            EXPECT_EQ(*code, next);
            EXPECT_EQ(to_http3_error_code(next), h);
            ++next;
        }
    }
}

// ---------------------------------------------------------------- QPACK and CONNECT

// Encodes with nghttp3 directly, as the browser's own encoder would: no dynamic table.
Bytes nghttp3_encode(const HeaderList& headers) {
    nghttp3_qpack_encoder* encoder = nullptr;
    // A table capacity of 0 keeps the encoder from inserting entries, so a block can be decoded
    // without any encoder stream.
    EXPECT_EQ(nghttp3_qpack_encoder_new(&encoder, 0, nghttp3_mem_default()), 0);
    std::vector<nghttp3_nv> nva;
    for (const Header& h : headers) {
        // The entries point into the strings of `headers` and do not own them, so the list has to
        // stay unchanged until the encode call is done.
        nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.name.data())),
                       reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.value.data())), h.name.size(), h.value.size(),
                       NGHTTP3_NV_FLAG_NONE});
    }
    nghttp3_buf prefix, request, encoder_stream;
    nghttp3_buf_init(&prefix);
    nghttp3_buf_init(&request);
    nghttp3_buf_init(&encoder_stream);
    EXPECT_EQ(nghttp3_qpack_encoder_encode(encoder, &prefix, &request, &encoder_stream, 0, nva.data(), nva.size()), 0);
    // The prefix comes back in a buffer of its own but goes first on the wire, so the two are
    // joined in this order. They are copied out before the buffers are freed below.
    Bytes out(prefix.pos, prefix.last);
    out.insert(out.end(), request.pos, request.last);
    // Bytes here would be table inserts that the decoder must see first, and the returned block
    // would not stand alone.
    EXPECT_EQ(encoder_stream.pos, encoder_stream.last);
    // The buffers have to be freed with the same allocator that the encoder was given.
    for (nghttp3_buf* b : {&prefix, &request, &encoder_stream}) nghttp3_buf_free(b, nghttp3_mem_default());
    nghttp3_qpack_encoder_del(encoder);
    return out;
}

// Other tests pick entries by position, for example :method at 1 and :protocol at 4, so a changed
// order has to be carried over to them. The pseudo-headers must come before the ordinary fields.
const HeaderList browser_connect = {
    {":scheme", "https"},        {":method", "CONNECT"},  {":authority", "127.0.0.1:30000"},
    {":path", "/session?x=1"},   {":protocol", "webtransport"},
    {"sec-webtransport-http3-draft02", "1"},              {"origin", "https://console.example"},
};

TEST(Qpack, DecodesABrowserConnectAndRoundTripsOurResponse) {
    auto decoder = QpackDecoder::create();
    ASSERT_TRUE(decoder);
    const Bytes block = nghttp3_encode(browser_connect);
    const auto decoded = decoder->decode(0, block, 4096);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, browser_connect);
    // Runs on the decoded list and not on the constant, so decoder and request check are tested
    // together.
    const auto request = check_connect_request(*decoded);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->authority, "127.0.0.1:30000");
    EXPECT_EQ(request->path, "/session?x=1");

    auto encoder = QpackEncoder::create();
    ASSERT_TRUE(encoder);
    // The same encoder and decoder handle both forms, which also shows that they can be used for
    // more than one block.
    for (bool draft02 : {false, true}) {
        const HeaderList response = connect_response_headers(draft02);
        const auto encoded = encoder->encode(0, response);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(decoder->decode(0, *encoded, 4096), response);
    }

    // The client's QPACK streams: a capacity of 0 is all it may set.
    EXPECT_TRUE(decoder->read_encoder_stream(Bytes{0x20}));
    // Asks for a table capacity of 4096. The five low bits of 0x3f are all set, giving 31, and the
    // next two bytes add 0x61 = 97 and 31 * 128 = 3968.
    EXPECT_EQ(decoder->read_encoder_stream(Bytes{0x3f, 0xe1, 0x1f}).error().code, QPACK_ENCODER_STREAM_ERROR);
}

TEST(Qpack, MalformedOrDynamicBlocksFailDecompression) {
    struct Case {
        const char* what;
        Bytes block;
        std::uint64_t code;
    };
    // A valid block, so that in the row which drops its last byte the cut is the only defect. It
    // is used again for the size bound below.
    const Bytes good = nghttp3_encode(browser_connect);
    // Most of the blocks start with two prefix bytes of zero, meaning that no dynamic entries are
    // needed. After them, 0x80 points to dynamic entry 0, and 0xff 0x30 to static entry 63 + 48 =
    // 111, while the static table ends at 98. 0x51 0x05 promises a five-byte value, of which one
    // byte follows.
    const Case cases[] = {
        {"empty block", {}, QPACK_DECOMPRESSION_FAILED},
        {"required insert count above zero", {0x02, 0x00, 0x80}, QPACK_DECOMPRESSION_FAILED},
        {"dynamic reference with no table", {0x00, 0x00, 0x80}, QPACK_DECOMPRESSION_FAILED},
        {"static index past the table", {0x00, 0x00, 0xff, 0x30}, QPACK_DECOMPRESSION_FAILED},
        {"literal cut short", {0x00, 0x00, 0x51, 0x05, 'a'}, QPACK_DECOMPRESSION_FAILED},
        {"block cut short", Bytes(good.begin(), good.end() - 1), QPACK_DECOMPRESSION_FAILED},
    };
    // A failure is fatal to a decoder (as it is to the connection), so each case gets its own.
    for (const Case& c : cases) {
        auto decoder = QpackDecoder::create();
        ASSERT_TRUE(decoder);
        const auto decoded = decoder->decode(4, c.block, 4096);
        ASSERT_FALSE(decoded) << c.what;
        EXPECT_EQ(decoded.error().code, c.code) << c.what;
    }
    // The size bound counts names, values and 32 bytes per field.
    std::size_t total = 0;
    // The names and values add up to 149 bytes, and seven fields at 32 each add 224, so the total
    // is 373.
    for (const Header& h : browser_connect) total += h.name.size() + h.value.size() + 32;
    auto decoder = QpackDecoder::create();
    ASSERT_TRUE(decoder);
    // A bound equal to the total is accepted. This call has to come before the failing one,
    // because a failure would make the decoder unusable.
    EXPECT_TRUE(decoder->decode(8, good, total));
    EXPECT_EQ(decoder->decode(12, good, total - 1).error().code, H3_EXCESSIVE_LOAD);
}

TEST(ConnectRequest, AcceptsWebTransportFormsOnly) {
    // Takes the list by value, so the shared constant stays as it is. Removal comes first, so
    // `drop` counts positions in the list as passed. An index past the end removes nothing, and an
    // added header goes to the front.
    auto with = [](HeaderList list, std::size_t drop, std::optional<Header> add = std::nullopt) {
        if (drop < list.size()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(drop));
        if (add) list.insert(list.begin(), *add);
        return list;
    };
    constexpr std::size_t none = 100;
    // Positions in browser_connect. They hold only while nothing before them has been removed.
    const std::size_t scheme = 0, method = 1, path = 3, protocol = 4;
    struct Case {
        const char* what;
        HeaderList headers;
        std::uint64_t code;  // 0: accepted
    };
    HeaderList get = browser_connect;
    get[method].value = "GET";
    HeaderList websocket = browser_connect;
    websocket[protocol].value = "websocket";
    HeaderList plain_http = browser_connect;
    plain_http[scheme].value = "http";
    HeaderList late_pseudo = browser_connect;
    // Moves the draft-02 field in front of :protocol, so that a pseudo-header follows an ordinary
    // field.
    std::swap(late_pseudo[4], late_pseudo[5]);
    // A well-formed request that is not WebTransport gives H3_REQUEST_REJECTED, and a malformed
    // header list gives H3_MESSAGE_ERROR. In the nested call, removing :protocol moves the
    // draft-02 marker from 5 to 4, which is why the outer call drops 4. The added :status goes to
    // the front, so its position is no reason for the refusal.
    const Case cases[] = {
        {"extended CONNECT", browser_connect, 0},
        {"draft-02 form without :protocol", with(browser_connect, protocol), 0},
        {"no protocol and no draft-02 marker",
         with(with(browser_connect, protocol), 4), H3_REQUEST_REJECTED},
        {"GET", get, H3_REQUEST_REJECTED},
        {"other protocol", websocket, H3_REQUEST_REJECTED},
        {"http scheme", plain_http, H3_REQUEST_REJECTED},
        {"no :path", with(browser_connect, path), H3_MESSAGE_ERROR},
        {"no :authority", with(browser_connect, 2), H3_MESSAGE_ERROR},
        {"repeated :method", {{":method", "CONNECT"}, {":method", "CONNECT"}}, H3_MESSAGE_ERROR},
        {"pseudo-header after a field", late_pseudo, H3_MESSAGE_ERROR},
        {"unknown pseudo-header", with(browser_connect, none, Header{":status", "200"}), H3_MESSAGE_ERROR},
        {"upper-case name", with(browser_connect, none, Header{"Origin", "x"}), H3_MESSAGE_ERROR},
    };
    for (const Case& c : cases) {
        const auto checked = check_connect_request(c.headers);
        if (c.code == 0) {
            ASSERT_TRUE(checked) << c.what << ": " << checked.error().message;
            // Of the two accepted lists only the one that keeps :protocol has the full length. A
            // new accepted case with another number of headers would need a different test here.
            EXPECT_EQ(checked->extended_connect, c.headers.size() == browser_connect.size()) << c.what;
        } else {
            ASSERT_FALSE(checked) << c.what;
            EXPECT_EQ(checked.error().code, c.code) << c.what;
        }
    }
}

}  // namespace
}  // namespace tarnwick::h3
