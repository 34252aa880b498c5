/*
 * Turns images from a desktop source into H.264 frames and hands out pointer shapes and positions
 * beside them. Creation reads one image to size the converter and encoder; after that each capture
 * call reads an image, rebuilds both if the size changed, converts the picture to YUV and encodes
 * it. The quantiser of each encoded frame goes into a history, which lets later calls skip an
 * unchanged picture once its quality has settled. Pointer shapes come with the images, so they
 * wait in pending_shape_ until get_cursor_shape collects them.
 */
#include "capture/capturer.h"

#include "capture/cursor_shape.h"
#include "core/logging.h"

namespace tarnwick::capture {
namespace {

auto log() { return logging::logger("tarnwick::capture"); }

}  // namespace

Result<std::unique_ptr<Capturer>> Capturer::create(std::unique_ptr<platform::DesktopSource> source,
                                                    const EncoderSettings& settings) {
    auto first = source->next_frame();
    if (!first) return std::unexpected(std::move(first.error()).context("Failed to read the desktop's size"));
    // An odd desktop is enlarged by one: 1365x767 gives a 1366x768 encoder. capture rounds the
    // same way, so an odd size is not mistaken for a change.
    const int width = round_up_even(first->image.width);
    const int height = round_up_even(first->image.height);
    auto converter = YuvConverter::create(width, height, settings.color_space);
    if (!converter) return std::unexpected(std::move(converter.error()));
    auto encoder = create_encoder(width, height, settings);
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    // The source reports a shape only when it changes, so the first one is kept.
    return std::make_unique<Capturer>(Key{}, std::move(source), settings, std::move(*converter), std::move(*encoder),
                                      std::move(first->pointer_shape));
}

Capturer::Capturer(Key, std::unique_ptr<platform::DesktopSource> source, const EncoderSettings& settings,
                   YuvConverter converter, H264Encoder encoder, std::optional<platform::PointerShape> pending_shape)
    : source_(std::move(source)),
      settings_(settings),
      converter_(std::move(converter)),
      encoder_(std::move(encoder)),
      pending_shape_(std::move(pending_shape)) {}

Capturer::~Capturer() { log()->info("Encoded {} frames, total size: {}", frame_number_, encoded_bytes_); }

// Whichever step fails leaves encoder_ or converter_ empty. capture tests for that, so its next
// call tries the rebuild again instead of using a missing part.
Result<void> Capturer::reconfigure(int width, int height) {
    log()->warn("Resolution changed, reconfiguring encoder");
    encoder_.reset();  // the old encoder is closed before the new one opens
    auto encoder = create_encoder(width, height, settings_);
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    encoder_.emplace(std::move(*encoder));
    converter_.reset();
    auto converter = YuvConverter::create(width, height, settings_.color_space);
    if (!converter) return std::unexpected(std::move(converter.error()));
    converter_.emplace(std::move(*converter));
    return {};
}

Result<std::optional<FrameContents>> Capturer::capture(bool key_frame) {
    // Counts calls, including those that give no frame. The number becomes the picture's
    // timestamp, so skipped ticks leave gaps: pictures from ticks 5 and 9 are stamped 5 and 9.
    ++frame_number_;
    auto frame = source_->next_frame();
    if (!frame) {
        log()->warn("Failed to acquire next frame {}", frame.error().to_string());
        return std::optional<FrameContents>{};
    }
    // Must come before the early return below, or a shape that changed over a still picture would
    // be lost. A newer shape replaces one not yet collected.
    if (frame->pointer_shape) pending_shape_ = std::move(frame->pointer_shape);
    // A still picture goes on being encoded until the history has converged, which gives the
    // encoder further frames to improve it. A key frame request or an updated image always gets
    // past this test.
    if (history_.converged() && !key_frame && !frame->updated) return std::optional<FrameContents>{};

    const platform::DesktopImage& image = frame->image;
    // Also after a failed reconfiguration, should the caller carry on regardless.
    const int width = round_up_even(image.width);
    const int height = round_up_even(image.height);
    if (!encoder_ || !converter_ || width != encoder_->width() || height != encoder_->height()) {
        if (auto r = reconfigure(width, height); !r) return std::unexpected(std::move(r.error()));
    }
    // A source that keeps its image on a GPU converts it there (same planes, byte for byte).
    auto yuv = frame->converter ? frame->converter->convert(width, height, settings_.color_space)
                                : converter_->convert(image);
    if (!yuv) return std::unexpected(std::move(yuv.error()));
    auto encoded = encoder_->encode(*yuv, frame_number_, key_frame);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    if (!*encoded) return std::optional<FrameContents>{};
    x264::EncodedFrame& out = **encoded;
    // `out` refers into `encoded`, so the size is read before the data is moved into the result.
    encoded_bytes_ += out.data.size();
    history_.record(out.qp_plus_one);
    return std::optional<FrameContents>(FrameContents{std::move(out.data), out.key_frame});
}

std::optional<CursorShapeContents> Capturer::get_cursor_shape() {
    if (!pending_shape_) return std::nullopt;
    auto contents = convert_pointer_shape(*pending_shape_);
    // Cleared whether or not the conversion worked, so a shape that cannot be converted is dropped
    // instead of being tried again at every tick.
    pending_shape_.reset();
    if (!contents) return std::nullopt;
    return std::move(*contents);
}

Result<CursorPositionContents> Capturer::get_cursor_position() {
    auto position = source_->pointer_position();
    if (!position) return std::unexpected(std::move(position.error()).context("Failed to get cursor"));
    return CursorPositionContents{position->x, position->y, position->visible};
}

}  // namespace tarnwick::capture
