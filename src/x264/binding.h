#pragma once

// A thin RAII binding of libx264: parameters, encoder, picture. Library failures become
// error values with fixed texts.

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <x264.h>

#include "core/error.h"

namespace tarnwick::x264 {

using LogCallback = void (*)(void* context, int level, const char* format, std::va_list args);

// An x264_param_t; x264_param_cleanup frees what option parsing allocated.
class Params {
public:
    // x264_param_default_preset.
    static Result<Params> default_preset(const char* preset, const char* tune);

    // x264_param_parse: one named option.
    Result<void> parse(const char* name, const char* value);
    // x264_param_apply_profile.
    Result<void> apply_profile(const char* profile);
    void set_log_callback(LogCallback callback, void* context);

    x264_param_t& raw() { return held_->param; }
    const x264_param_t& raw() const { return held_->param; }

private:
    struct Held {
        x264_param_t param{};
        Held() = default;
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held();
    };
    Params() : held_(std::make_unique<Held>()) {}
    std::unique_ptr<Held> held_;
};

struct PlaneSlice {
    const std::uint8_t* data = nullptr;
    int stride = 0;
};

// An input picture over planes the caller owns (x264 only reads them).
class Picture {
public:
    // `csp` is the input colour format (X264_CSP_*); between one and four planes.
    static Result<Picture> from_planes(int csp, std::span<const PlaneSlice> planes);

    x264_picture_t& raw() { return picture_; }

private:
    Picture() = default;
    x264_picture_t picture_{};
};

// What the encoder returned for one picture: every NAL unit in order, each with its
// Annex B start code when the parameters asked for Annex B.
struct EncodedFrame {
    std::vector<std::uint8_t> data;
    bool key_frame = false;
    std::int64_t pts = 0;
    std::int64_t dts = 0;
    int qp_plus_one = 0;
};

class Encoder {
public:
    // x264_encoder_open; the encoder keeps its own copy of the parameters.
    static Result<Encoder> open(Params& params);

    // x264_encoder_encode. Nothing when the library produced no output for the picture.
    Result<std::optional<EncodedFrame>> encode(Picture& input);

    int width() const { return width_; }
    int height() const { return height_; }
    // The parameters the open encoder runs with (x264_encoder_parameters).
    x264_param_t parameters() const;

private:
    struct Close {
        void operator()(x264_t* encoder) const;
    };
    Encoder(std::unique_ptr<x264_t, Close> handle, int width, int height)
        : handle_(std::move(handle)), width_(width), height_(height) {}

    std::unique_ptr<x264_t, Close> handle_;
    int width_ = 0;
    int height_ = 0;
};

// A library message as a log line: "[x264:<level>] " and the formatted text, cut at
// 4096 bytes, invalid UTF-8 replaced, trailing line breaks removed.
std::string format_log_line(int level, const char* format, std::va_list args);

// A LogCallback that writes format_log_line's result to the program's log at info.
void log_to_program(void* context, int level, const char* format, std::va_list args);

}  // namespace tarnwick::x264
