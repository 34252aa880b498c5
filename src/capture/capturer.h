#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "capture/h264_encoder.h"
#include "capture/yuv_converter.h"
#include "core/error.h"
#include "platform/desktop_source.h"
#include "protocol/desktop_event.h"
#include "protocol/encoder_settings.h"

namespace tarnwick::capture {

// The desktop as H.264 frames and pointer updates, for one set of encoder settings.
// Errors returned by `create` and `capture` are fatal to the capture process; the
// capturer itself never ends the process.
class Capturer {
public:
    // Reads an image from `source` to learn the desktop's size, and builds the
    // converter and encoder for it.
    static Result<std::unique_ptr<Capturer>> create(std::unique_ptr<platform::DesktopSource> source,
                                                    const EncoderSettings& settings);

    Capturer(const Capturer&) = delete;
    Capturer& operator=(const Capturer&) = delete;
    // Logs the frame count and the encoded bytes.
    ~Capturer();

    // One frame tick. Nothing when the desktop could not be read (a warning is
    // logged), when the picture is unchanged and the encoder has converged with no key
    // frame wanted, or when the encoder returned nothing.
    Result<std::optional<FrameContents>> capture(bool key_frame);

    // The pointer shape reported since the last call, once; nothing when there is
    // none or it cannot be converted.
    std::optional<CursorShapeContents> get_cursor_shape();

    Result<CursorPositionContents> get_cursor_position();

    std::uint64_t frame_number() const { return frame_number_; }
    std::uint64_t encoded_bytes() const { return encoded_bytes_; }
    bool converged() const { return history_.converged(); }
    const H264Encoder& encoder() const { return *encoder_; }

private:
    struct Key {};  // only `create` builds a capturer

public:
    Capturer(Key, std::unique_ptr<platform::DesktopSource> source, const EncoderSettings& settings,
             YuvConverter converter, H264Encoder encoder, std::optional<platform::PointerShape> pending_shape);

private:
    Result<void> reconfigure(int width, int height);

    std::unique_ptr<platform::DesktopSource> source_;
    EncoderSettings settings_;
    std::optional<YuvConverter> converter_;
    std::optional<H264Encoder> encoder_;
    std::optional<platform::PointerShape> pending_shape_;
    std::uint64_t frame_number_ = 0;
    std::uint64_t encoded_bytes_ = 0;
    QuantiserHistory history_;
};

// The encoder's width or height for the desktop's: H.264 4:2:x chroma needs both even
// (x264 refuses a 4:2:0 picture of odd height), so an odd one gets one more column or row.
constexpr int round_up_even(int length) { return length + (length & 1); }

}  // namespace tarnwick::capture
