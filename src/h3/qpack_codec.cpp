/*
 * Compresses and decompresses header lists with nghttp3, with a dynamic table capacity of 0 on
 * both sides. Decoding pulls fields out of a complete block one at a time and counts their size as
 * it goes; encoding gathers the fields into one array and joins the parts nghttp3 returns. The
 * small types below tie nghttp3's contexts, counted buffers and growing buffers to scopes, so that
 * early error returns release them too. The two stream readers pass the peer's QPACK streams to
 * the same decoder and encoder objects.
 */
#include "h3/qpack_codec.h"

#include <fmt/format.h>
#include <nghttp3/nghttp3.h>

namespace tarnwick::h3 {
namespace {

// Per-field overhead counted against the size limit, as HTTP/3 counts it.
constexpr std::size_t field_overhead = 32;

struct StreamContextDeleter {
    void operator()(nghttp3_qpack_stream_context* context) const { nghttp3_qpack_stream_context_del(context); }
};

// Holds the reference that the decoder hands over with each emitted name or value, and gives it
// back at the end of the scope.
struct RcbufRef {
    nghttp3_rcbuf* buf;
    ~RcbufRef() {
        if (buf != nullptr) nghttp3_rcbuf_decref(buf);
    }
    // Copies the bytes, because the buffer may be gone once the reference is dropped.
    std::string text() const {
        const nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
        return std::string(reinterpret_cast<const char*>(v.base), v.len);
    }
};

// Buffers that nghttp3 grows with the default allocator.
struct Buf {
    // Starts empty; nghttp3 allocates the memory during encoding, so it must be freed with the
    // same allocator.
    nghttp3_buf buf;
    Buf() { nghttp3_buf_init(&buf); }
    ~Buf() { nghttp3_buf_free(&buf, nghttp3_mem_default()); }
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    // The content lies between pos and last, and the view is valid only while this object lives.
    std::span<const std::uint8_t> data() const {
        return {buf.pos, static_cast<std::size_t>(buf.last - buf.pos)};
    }
};

}  // namespace

void QpackDecoderDeleter::operator()(nghttp3_qpack_decoder* decoder) const { nghttp3_qpack_decoder_del(decoder); }
void QpackEncoderDeleter::operator()(nghttp3_qpack_encoder* encoder) const { nghttp3_qpack_encoder_del(encoder); }

Result<QpackDecoder> QpackDecoder::create() {
    nghttp3_qpack_decoder* decoder = nullptr;
    // The two zeros allow no dynamic table and no blocked streams, so each block can be decoded as
    // soon as it is there.
    if (const int rv = nghttp3_qpack_decoder_new(&decoder, 0, 0, nghttp3_mem_default()); rv != 0) {
        return fail(fmt::format("creating the QPACK decoder: {}", nghttp3_strerror(rv)));
    }
    return QpackDecoder(decoder);
}

// Needs the whole header block in one call, since the decoding context lives only as long as this
// function.
H3Result<HeaderList> QpackDecoder::decode(std::int64_t stream_id, std::span<const std::uint8_t> header_block,
                                          std::size_t max_total_size) {
    nghttp3_qpack_stream_context* raw = nullptr;
    if (nghttp3_qpack_stream_context_new(&raw, stream_id, nghttp3_mem_default()) != 0) {
        return h3_fail(H3_INTERNAL_ERROR, "out of memory for a QPACK stream context");
    }
    const std::unique_ptr<nghttp3_qpack_stream_context, StreamContextDeleter> context(raw);

    HeaderList headers;
    std::size_t total = 0;
    const std::uint8_t* p = header_block.data();
    std::size_t left = header_block.size();
    for (;;) {
        nghttp3_qpack_nv nv{};
        std::uint8_t flags = NGHTTP3_QPACK_DECODE_FLAG_NONE;
        // The last argument says that no more input follows. One call emits at most one field and
        // returns the number of bytes it used, so the loop moves p and left on and calls again.
        const nghttp3_ssize n = nghttp3_qpack_decoder_read_request(decoder_.get(), context.get(), &nv, &flags, p, left, 1);
        if (n < 0) {
            return h3_fail(QPACK_DECOMPRESSION_FAILED,
                           fmt::format("header block of stream {} does not decode: {}", stream_id,
                                       nghttp3_strerror(static_cast<int>(n))));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
        // Fields are collected before the final flag is looked at, so a field emitted by the same
        // call would not be lost.
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
            const RcbufRef name{nv.name};
            const RcbufRef value{nv.value};
            Header header{name.text(), value.text()};
            // The limit applies to the decoded size, as a short block can expand to far more. The
            // field ":method" with "GET" counts 7 + 3 + 32 = 42 bytes, so empty fields also use up
            // the limit.
            total += header.name.size() + header.value.size() + field_overhead;
            if (total > max_total_size) {
                return h3_fail(H3_EXCESSIVE_LOAD, fmt::format("header block of stream {} exceeds {} bytes", stream_id,
                                                              max_total_size));
            }
            headers.push_back(std::move(header));
        }
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) {
            // The loop can succeed only here, with the decoder finished and all the input used.
            if (left != 0) return h3_fail(QPACK_DECOMPRESSION_FAILED, "bytes after the end of a header block");
            return headers;
        }
        // With no dynamic table nothing can ever unblock the block.
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) {
            return h3_fail(QPACK_DECOMPRESSION_FAILED, "header block refers to the dynamic table");
        }
        // A call that neither uses input nor emits a field makes no progress, and repeating it
        // would loop forever.
        if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) {
            return h3_fail(QPACK_DECOMPRESSION_FAILED, "header block ends inside a field line");
        }
    }
}

// The decoder itself remembers a half-read instruction, so the bytes may come in chunks of any
// size, as long as they are passed in stream order.
H3Result<void> QpackDecoder::read_encoder_stream(std::span<const std::uint8_t> bytes) {
    const nghttp3_ssize n = nghttp3_qpack_decoder_read_encoder(decoder_.get(), bytes.data(), bytes.size());
    if (n < 0) {
        return h3_fail(QPACK_ENCODER_STREAM_ERROR,
                       fmt::format("QPACK encoder stream: {}", nghttp3_strerror(static_cast<int>(n))));
    }
    return {};
}

Result<QpackEncoder> QpackEncoder::create() {
    nghttp3_qpack_encoder* encoder = nullptr;
    // The zero is the largest dynamic table the encoder may use, so its blocks refer only to the
    // static table or carry literals.
    if (const int rv = nghttp3_qpack_encoder_new(&encoder, 0, nghttp3_mem_default()); rv != 0) {
        return fail(fmt::format("creating the QPACK encoder: {}", nghttp3_strerror(rv)));
    }
    return QpackEncoder(encoder);
}

// The entries in nva point into the strings of headers, which therefore must stay unchanged until
// the encode call returns.
H3Result<std::vector<std::uint8_t>> QpackEncoder::encode(std::int64_t stream_id, const HeaderList& headers) {
    std::vector<nghttp3_nv> nva;
    nva.reserve(headers.size());
    for (const Header& h : headers) {
        // nghttp3 copies what it keeps and never writes through these pointers.
        nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.name.data())),
                                 reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.value.data())), h.name.size(),
                                 h.value.size(), NGHTTP3_NV_FLAG_NONE});
    }
    Buf prefix, request, encoder_stream;
    const int rv = nghttp3_qpack_encoder_encode(encoder_.get(), &prefix.buf, &request.buf, &encoder_stream.buf, stream_id,
                                                nva.data(), nva.size());
    // Reported as an internal error, since the input is our own and the peer has done nothing
    // wrong.
    if (rv != 0) return h3_fail(H3_INTERNAL_ERROR, fmt::format("QPACK encoding failed: {}", nghttp3_strerror(rv)));
    // The prefix must come first, because a decoder reads it before the field lines. The
    // encoder_stream buffer is not sent, as an encoder without a dynamic table has no insertions
    // to announce.
    std::vector<std::uint8_t> block(prefix.data().begin(), prefix.data().end());
    block.insert(block.end(), request.data().begin(), request.data().end());
    return block;
}

// Takes the peer's feedback on blocks we sent. A negative result means an invalid instruction or
// another failure, and gets the code for the decoder stream, not the one for a header block.
H3Result<void> QpackEncoder::read_decoder_stream(std::span<const std::uint8_t> bytes) {
    const nghttp3_ssize n = nghttp3_qpack_encoder_read_decoder(encoder_.get(), bytes.data(), bytes.size());
    if (n < 0) {
        return h3_fail(QPACK_DECODER_STREAM_ERROR,
                       fmt::format("QPACK decoder stream: {}", nghttp3_strerror(static_cast<int>(n))));
    }
    return {};
}

}  // namespace tarnwick::h3
