/*
 * Sets up x264 for low-delay streaming and encodes one YUV picture per call. create_encoder turns
 * the settings into parameters, opens the library's encoder and wraps it with its input format,
 * against which encode checks each picture's planes. QuantiserHistory is fed by the caller after
 * each encoded frame and judges whether further frames of a still picture are worth encoding.
 */
#include "capture/h264_encoder.h"

#include <algorithm>
#include <string>

#include "core/logging.h"

namespace tarnwick::capture {
namespace {

const char* x264_preset(Preset preset) {
    switch (preset) {
        case Preset::Fast:
            return "superfast";
        case Preset::Normal:
            return "veryfast";
        case Preset::HighQuality:
            return "fast";
    }
    return "veryfast";
}

// The profile and input format of a colour space.
struct ColourFormat {
    const char* profile;
    int csp;
};

// Profile and format belong together: the profile has to allow the format's chroma sampling, 4:2:0
// for NV12, 4:2:2 for NV16 and 4:4:4 for I444.
ColourFormat colour_format(ColorSpace color_space) {
    switch (color_space) {
        case ColorSpace::Yuv420:
            return {"main", X264_CSP_NV12};
        case ColorSpace::Yuv422:
            return {"high422", X264_CSP_NV16};
        case ColorSpace::Yuv444:
            return {"high444", X264_CSP_I444};
    }
    return {"main", X264_CSP_NV12};
}

}  // namespace

int input_colour_format(ColorSpace color_space) { return colour_format(color_space).csp; }

Result<x264::Params> encoder_params(int width, int height, const EncoderSettings& settings) {
    auto params = x264::Params::default_preset(x264_preset(settings.preset), "zerolatency");
    if (!params) return params;
    params->raw().i_width = width;
    params->raw().i_height = height;

    // x264 reads these as kilobits, so using one number for rate and buffer allows one second of
    // video: 3000 kbit at 3000 kbit/s, or about 100 kbit a frame at 30 fps. No B-frames and no
    // lookahead mean that no picture is held back for later ones. Repeated headers let a decoder
    // start at any key frame.
    const std::string bitrate = std::to_string(settings.max_bitrate);
    // In this order: a later option may override what an earlier one set.
    const std::pair<const char*, const char*> options[] = {
        {"repeat_headers", "1"},
        {"annexb", "1"},
        {"bitrate", bitrate.c_str()},
        {"vbv-bufsize", bitrate.c_str()},
        {"vbv-maxrate", bitrate.c_str()},
        {"fps", "30/1"},
        {"bframes", "0"},
        {"b-adapt", "0"},
        {"rc-lookahead", "0"},
        {"intra-refresh", "1"},
        {"mbtree", "0"},
        {"deblock", "-3:-3"},
        {"colormatrix", "bt709"},
    };
    for (const auto& [name, value] : options) {
        // The first option the library refuses ends the setup, and its name goes into the error.
        if (auto r = params->parse(name, value); !r)
            return std::unexpected(std::move(r.error()).context(std::string("x264 option ") + name));
    }
    // The profile check must see the library's default 4:2:0 format, so the input
    // format is stored only afterwards.
    if (auto r = params->apply_profile(colour_format(settings.color_space).profile); !r)
        return std::unexpected(std::move(r.error()).context("x264 profile"));
    params->raw().i_csp = input_colour_format(settings.color_space);
    params->set_log_callback(x264::log_to_program, nullptr);
    params->raw().i_log_level = X264_LOG_INFO;
    return params;
}

Result<H264Encoder> create_encoder(int width, int height, const EncoderSettings& settings) {
    const int csp = input_colour_format(settings.color_space);
    logging::logger("tarnwick::capture")
        ->info("Creating encoder with width: {}, height: {}, csp: {}", width, height, csp);
    auto params = encoder_params(width, height, settings);
    if (!params) return std::unexpected(std::move(params.error()));
    auto encoder = x264::Encoder::open(*params);
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    return H264Encoder(std::move(*encoder), csp);
}

Result<std::optional<x264::EncodedFrame>> H264Encoder::encode(const YuvFrame& frame, std::uint64_t frame_number,
                                                              bool key_frame) {
    std::array<x264::PlaneSlice, 3> slices;
    // NV12 and NV16 have a luma plane and one plane of interleaved chroma; I444 has three separate
    // planes. The count is checked before any plane is read.
    const std::size_t count = csp_ == X264_CSP_I444 ? 3 : 2;
    if (frame.planes.size() != count) return fail("The picture's planes do not match the encoder's colour format");
    for (std::size_t i = 0; i < count; ++i) slices[i] = {frame.planes[i].data, frame.planes[i].stride};
    auto picture = x264::Picture::from_planes(csp_, std::span(slices.data(), count));
    if (!picture) return std::unexpected(std::move(picture.error()));
    picture->raw().i_pts = static_cast<std::int64_t>(frame_number);
    // IDR forces a picture that decodes without earlier ones, as a newly joined client needs; AUTO
    // leaves the type to x264.
    picture->raw().i_type = key_frame ? X264_TYPE_IDR : X264_TYPE_AUTO;
    return encoder_.encode(*picture);
}

// values_ is a ring of the latest `length` values, and count_ stops at `length`, so slots not yet
// filled are never taken for a settled run.
bool QuantiserHistory::record(int qp_plus_one) {
    values_[next_] = qp_plus_one;
    next_ = (next_ + 1) % length;
    count_ = std::min(count_ + 1, length);
    const bool settled =
        count_ == length && std::all_of(values_.begin(), values_.end(), [&](int v) { return v == qp_plus_one; });
    // Below 10 a single frame is enough. From 10 to 29 the whole ring must hold the same value, so
    // one 21 after a run of 20s starts the wait again. At 30 or more it never converges, however
    // steady the value.
    converged_ = qp_plus_one < 10 || (qp_plus_one <= 29 && settled);
    return converged_;
}

}  // namespace tarnwick::capture
