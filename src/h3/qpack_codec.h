#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "h3/h3_error.h"
#include "h3/webtransport_connect.h"

struct nghttp3_qpack_decoder;
struct nghttp3_qpack_encoder;

namespace tarnwick::h3 {

// QPACK without a dynamic table: we announce capacity 0, so every field line of a
// client is a static reference or a literal, and ours are too.

struct QpackDecoderDeleter {
    void operator()(nghttp3_qpack_decoder* decoder) const;
};
struct QpackEncoderDeleter {
    void operator()(nghttp3_qpack_encoder* encoder) const;
};

class QpackDecoder {
public:
    static Result<QpackDecoder> create();

    // Decodes one HEADERS frame payload of stream `stream_id`. A block that refers to
    // the dynamic table or does not parse is QPACK_DECOMPRESSION_FAILED; names and
    // values above `max_total_size` bytes in all (counted as for
    // SETTINGS_MAX_FIELD_SECTION_SIZE: name + value + 32 per field) are
    // H3_EXCESSIVE_LOAD. Decompression failures are connection errors and leave the
    // decoder unusable.
    H3Result<HeaderList> decode(std::int64_t stream_id, std::span<const std::uint8_t> header_block,
                                std::size_t max_total_size);

    // Bytes of the client's QPACK encoder stream (after its type byte). With capacity
    // 0 any instruction but a capacity of 0 is QPACK_ENCODER_STREAM_ERROR.
    H3Result<void> read_encoder_stream(std::span<const std::uint8_t> bytes);

private:
    explicit QpackDecoder(nghttp3_qpack_decoder* decoder) : decoder_(decoder) {}
    std::unique_ptr<nghttp3_qpack_decoder, QpackDecoderDeleter> decoder_;
};

class QpackEncoder {
public:
    static Result<QpackEncoder> create();

    // The header block (prefix and field lines) for a HEADERS frame on `stream_id`.
    H3Result<std::vector<std::uint8_t>> encode(std::int64_t stream_id, const HeaderList& headers);

    // Bytes of the client's QPACK decoder stream (after its type byte).
    H3Result<void> read_decoder_stream(std::span<const std::uint8_t> bytes);

private:
    explicit QpackEncoder(nghttp3_qpack_encoder* encoder) : encoder_(encoder) {}
    std::unique_ptr<nghttp3_qpack_encoder, QpackEncoderDeleter> encoder_;
};

}  // namespace tarnwick::h3
