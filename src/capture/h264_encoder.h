#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "capture/yuv_converter.h"
#include "core/error.h"
#include "protocol/encoder_settings.h"
#include "x264/binding.h"

namespace tarnwick::capture {

// The x264 input colour format for a colour space: NV12, NV16 or I444.
int input_colour_format(ColorSpace color_space);

// The parameters an encoder for `settings` runs with: low latency (no B-frames, no
// look-ahead, intra refresh), a hard rate cap at the settings' bit rate, Annex B with
// the parameter sets before every key frame, BT.709 signalled, x264's messages in our
// log.
Result<x264::Params> encoder_params(int width, int height, const EncoderSettings& settings);

// An open encoder and the picture layout it takes.
class H264Encoder {
public:
    // Encodes `frame` with the frame number as its timestamp; a key-frame request
    // forces an IDR picture.
    Result<std::optional<x264::EncodedFrame>> encode(const YuvFrame& frame, std::uint64_t frame_number,
                                                     bool key_frame);

    int width() const { return encoder_.width(); }
    int height() const { return encoder_.height(); }
    int colour_format() const { return csp_; }
    const x264::Encoder& x264() const { return encoder_; }

private:
    friend Result<H264Encoder> create_encoder(int width, int height, const EncoderSettings& settings);
    H264Encoder(x264::Encoder encoder, int csp) : encoder_(std::move(encoder)), csp_(csp) {}

    x264::Encoder encoder_;
    int csp_;
};

Result<H264Encoder> create_encoder(int width, int height, const EncoderSettings& settings);

// The quantiser-plus-one values of the last five encoded frames. Converged once the
// quality has settled: a very fine quantiser, or a moderate one that has stopped moving.
class QuantiserHistory {
public:
    // Records an encoded frame's value; returns whether the encoder is now converged.
    bool record(int qp_plus_one);
    bool converged() const { return converged_; }

private:
    static constexpr std::size_t length = 5;
    std::array<int, length> values_{};
    std::size_t count_ = 0;  // values held, at most `length`
    std::size_t next_ = 0;   // where the next value goes
    bool converged_ = false;
};

}  // namespace tarnwick::capture
