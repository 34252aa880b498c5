/*
 * Runs the same bytes through two fresh parsers, once whole and once cut up, and aborts when the
 * outcomes differ. The entry point turns the first byte into a parser choice and a chunk size;
 * frames, capsules, signal and reader then each make the comparison for one family of parsers.
 * Parsers are built anew for every pass, so nothing carries over between passes or inputs.
 * Rejected input is a normal outcome, as long as both passes reject it with the same code.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "h3/h3_frame.h"
#include "h3/h3_settings.h"
#include "h3/h3_stream_reader.h"
#include "h3/webtransport_capsule.h"
#include "h3/webtransport_stream_signal.h"

// The first input byte picks a parser (low 3 bits) and a chunk size; the rest is the
// stream. Each
// parser must give the same result for the whole stream in one piece as for the stream
// cut into chunks, since QUIC may deliver any split.

namespace {

using namespace tarnwick::h3;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t max_payload = 4096;

[[noreturn]] void mismatch(const char* what) {
    std::fprintf(stderr, "%s: chunked parse differs from whole parse\n", what);
    std::abort();
}

// The chunks are views into input, not copies, and the last may be shorter: 10 bytes by 4 give 4,
// 4 and 2. size must be at least 1, since with 0 the loop would never advance. Empty input gives
// no chunks.
std::vector<std::span<const std::uint8_t>> chunks_of(std::span<const std::uint8_t> input, std::size_t size) {
    std::vector<std::span<const std::uint8_t>> chunks;
    while (!input.empty()) {
        const std::size_t n = std::min(size, input.size());
        chunks.push_back(input.first(n));
        input = input.subspan(n);
    }
    return chunks;
}

template <typename Item>
struct Outcome {
    std::vector<Item> items;
    // Holds the code alone, so the text of an error plays no part in the comparison.
    std::optional<std::uint64_t> error;
    bool finished = false;
    bool operator==(const Outcome&) const = default;
};

// Items delivered before an error stay in the outcome, so both passes must emit the same ones
// before failing. After an error finish() is not called and finished stays false.
template <typename Parser, typename Item>
Outcome<Item> run(std::span<const std::span<const std::uint8_t>> chunks) {
    Parser parser(max_payload);
    Outcome<Item> outcome;
    for (auto chunk : chunks) {
        auto fed = parser.feed(chunk, outcome.items);
        if (!fed) {
            outcome.error = fed.error().code;
            return outcome;
        }
    }
    outcome.finished = parser.finish().has_value();
    return outcome;
}

void frames(std::span<const std::uint8_t> input, std::size_t chunk) {
    // One span even when input is empty, while chunks_of then yields none, so feeding an empty
    // span must equal feeding nothing.
    const std::span<const std::uint8_t> whole[] = {input};
    const auto a = run<FrameParser, Frame>(whole);
    const auto b = run<FrameParser, Frame>(chunks_of(input, chunk));
    if (!(a == b)) mismatch("frames");
    for (const Frame& f : a.items) {
        if (f.payload.size() > max_payload) std::abort();
        // The result is dropped: arbitrary payloads may be refused, but decoding must survive
        // them.
        if (f.type == frame_type::settings) (void)decode_settings(f.payload);
    }
}

void capsules(std::span<const std::uint8_t> input, std::size_t chunk) {
    const std::span<const std::uint8_t> whole[] = {input};
    const auto a = run<CapsuleParser, Capsule>(whole);
    const auto b = run<CapsuleParser, Capsule>(chunks_of(input, chunk));
    if (!(a == b)) mismatch("capsules");
    for (const Capsule& c : a.items) {
        if (c.type != capsule_type::close_webtransport_session) continue;
        const auto close = decode_close_session(c.payload);
        if (!close) continue;
        // What we decode we must be able to send back unchanged.
        const Bytes encoded = encode_close_session_capsule(close->code, close->message);
        CapsuleParser again(max_payload);
        std::vector<Capsule> back;
        // The size check comes before back[0], which must not be read when no capsule came back.
        if (!again.feed(encoded, back) || back.size() != 1 || decode_close_session(back[0].payload) != close) {
            std::abort();
        }
    }
}

template <typename Parser, typename Header>
void signal(std::span<const std::uint8_t> input, std::size_t chunk) {
    struct Result {
        std::optional<std::uint64_t> error;
        std::optional<Header> header;
        std::size_t consumed = 0;
        bool operator==(const Result&) const = default;
    };
    auto parse = [&](std::size_t size) {
        Parser parser;
        Result r;
        for (auto piece : chunks_of(input, size)) {
            const std::size_t before = piece.size();
            auto result = parser.feed(piece);
            // feed advances piece past the bytes it took, so the difference is what it consumed.
            // Adding it before the error check makes failed parses compare their position too.
            r.consumed += before - piece.size();
            if (!result) {
                r.error = result.error().code;
                return r;
            }
            // An empty optional means the header is still incomplete and the next piece is needed.
            if (*result) {
                r.header = **result;
                return r;
            }
        }
        return r;
    };
    if (!(parse(input.size() == 0 ? 1 : input.size()) == parse(chunk))) mismatch("stream signal");
}

// The stream readers: the events and the first error must not depend on the chunking.
template <typename Reader, typename Events, typename Compare>
void reader(std::span<const std::uint8_t> input, std::size_t chunk, Reader make(), Compare same) {
    auto run_reader = [&](std::size_t size) {
        Reader r = make();
        Events events;
        std::optional<std::uint64_t> error;
        for (auto piece : chunks_of(input, size)) {
            auto fed = r.feed(piece, events);
            if (!fed) {
                error = fed.error().code;
                break;
            }
        }
        return std::make_pair(std::move(events), error);
    };
    const auto a = run_reader(input.size() == 0 ? 1 : input.size());
    const auto b = run_reader(chunk);
    if (a.second != b.second || !same(a.first, b.first)) mismatch("stream reader");
}

ControlStreamReader make_control() { return ControlStreamReader(max_payload); }
RequestStreamReader make_request() { return RequestStreamReader(max_payload, max_payload); }

// Settings are compared by presence only, goaway by value.
bool same_control(const ControlEvents& a, const ControlEvents& b) {
    return a.settings.has_value() == b.settings.has_value() && a.goaway == b.goaway;
}
bool same_request(const RequestEvents& a, const RequestEvents& b) {
    return a.header_block == b.header_block && a.capsules == b.capsules;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no selector, and size - 1 below would wrap around.
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    // Ranges from 1 to 32, never the 0 that chunks_of cannot take. Selector 0x2C has low bits 4
    // and upper bits 5, so the control reader gets 6-byte chunks.
    const std::size_t chunk = 1 + (selector >> 3);
    switch (selector & 7) {
        case 0: frames(input, chunk); break;
        case 1: capsules(input, chunk); break;
        case 2:
        case 6: signal<UniStreamSignalParser, UniStreamHeader>(input, chunk); break;
        case 4: reader<ControlStreamReader, ControlEvents>(input, chunk, make_control, same_control); break;
        case 5: reader<RequestStreamReader, RequestEvents>(input, chunk, make_request, same_request); break;
        // Takes selectors 3 and 7, and also tries the input as a bare settings payload, with no
        // frame around it.
        default:
            signal<BidiStreamSignalParser, BidiStreamHeader>(input, chunk);
            (void)decode_settings(input);
            break;
    }
    return 0;
}
