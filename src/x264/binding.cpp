/*
 * Wraps libx264 so that its handles free themselves and its return codes become error values.
 * Settings start from a preset, take single options and then a profile, and are passed to
 * Encoder::open. Each Picture then goes through encode, which copies the output into a frame of
 * its own. The log functions at the end turn library messages into program log lines.
 */
#include "x264/binding.h"

#include <algorithm>
#include <cstdio>

#include "core/logging.h"
#include "core/utf8.h"

namespace tarnwick::x264 {
namespace {

// For x264_param_parse, -1 means an unknown option name and -2 a bad value, so the two give
// different texts.
Result<void> param_result(int code) {
    if (code == 0) return {};
    if (code == -1) return fail("Invalid Argument");
    return fail("Unexpected");
}

constexpr std::size_t log_buffer_size = 4096;

}  // namespace

Params::Held::~Held() { x264_param_cleanup(&param); }

Result<Params> Params::default_preset(const char* preset, const char* tune) {
    Params params;
    if (auto r = param_result(x264_param_default_preset(&params.raw(), preset, tune)); !r)
        return std::unexpected(std::move(r.error()));
    return params;
}

Result<void> Params::parse(const char* name, const char* value) {
    return param_result(x264_param_parse(&raw(), name, value));
}

Result<void> Params::apply_profile(const char* profile) {
    return param_result(x264_param_apply_profile(&raw(), profile));
}

// Call this before Encoder::open, since the encoder works from its own copy of the parameters. The
// context is kept as a bare pointer and must outlive that encoder.
void Params::set_log_callback(LogCallback callback, void* context) {
    raw().pf_log = callback;
    raw().p_log_private = context;
}

// Copies only pointers and strides, so the planes must stay valid until encode has read them. Four
// is the size of x264's plane arrays.
Result<Picture> Picture::from_planes(int csp, std::span<const PlaneSlice> planes) {
    if (planes.empty() || planes.size() > 4) return fail("Allocation Failure");
    Picture picture;
    // Must come first, because it resets the whole structure.
    x264_picture_init(&picture.picture_);
    picture.picture_.img.i_csp = csp;
    picture.picture_.img.i_plane = static_cast<int>(planes.size());
    for (std::size_t i = 0; i < planes.size(); ++i) {
        if (!planes[i].data) return fail("Allocation Failure");
        // x264 takes non-const plane pointers but only reads input pictures.
        picture.picture_.img.plane[i] = const_cast<std::uint8_t*>(planes[i].data);
        picture.picture_.img.i_stride[i] = planes[i].stride;
    }
    return picture;
}

void Encoder::Close::operator()(x264_t* encoder) const { x264_encoder_close(encoder); }

Result<Encoder> Encoder::open(Params& params) {
    std::unique_ptr<x264_t, Close> handle(x264_encoder_open(&params.raw()));
    if (!handle) return fail("Out of Memory");
    return Encoder(std::move(handle), params.raw().i_width, params.raw().i_height);
}

x264_param_t Encoder::parameters() const {
    x264_param_t param{};
    x264_encoder_parameters(handle_.get(), &param);
    return param;
}

Result<std::optional<EncodedFrame>> Encoder::encode(Picture& input) {
    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    x264_picture_t output;
    x264_picture_init(&output);
    const int size = x264_encoder_encode(handle_.get(), &nals, &nal_count, &input.raw(), &output);
    if (size < 0) return fail("Error encoding");
    // No NAL units is normal while x264 holds pictures back for lookahead or reordering.
    if (nal_count == 0) return std::optional<EncodedFrame>{};
    EncodedFrame frame;
    // The size is the total of all payloads: units of 30, 8 and 5000 bytes give 5038, so one
    // allocation is enough. The copy is needed because the units belong to the encoder and last
    // only until its next call.
    frame.data.reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < nal_count; ++i)
        frame.data.insert(frame.data.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    frame.key_frame = output.b_keyframe != 0;
    // Timestamps come from the output picture, which may be an earlier input than the one just
    // passed in.
    frame.pts = output.i_pts;
    frame.dts = output.i_dts;
    frame.qp_plus_one = output.i_qpplus1;
    return std::optional<EncodedFrame>(std::move(frame));
}

std::string format_log_line(int level, const char* format, std::va_list args) {
    char buffer[log_buffer_size];
    const int written = std::vsnprintf(buffer, sizeof buffer, format, args);
    // vsnprintf returns the length the full text would have had, so a 5000-byte message is clamped
    // to the 4095 bytes stored. A negative result leaves just the prefix.
    std::size_t length = written < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(written), sizeof buffer - 1);
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) --length;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
    return "[x264:" + std::to_string(level) + "] " + utf8_lossy({bytes, length});
}

void log_to_program(void*, int level, const char* format, std::va_list args) {
    logging::logger("tarnwick::x264")->info("{}", format_log_line(level, format, args));
}

}  // namespace tarnwick::x264
