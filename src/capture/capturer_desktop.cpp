// Kept apart from capturer.cpp so that programs which give the capturer a desktop
// source of their own (the tests) do not need the platform's.
#include "capture/capturer.h"

namespace tarnwick::capture {

Result<std::unique_ptr<Capturer>> Capturer::create(const EncoderSettings& settings) {
    auto source = platform::open_desktop_source();
    if (!source) return std::unexpected(std::move(source.error()));
    return create(std::move(*source), settings);
}

}  // namespace tarnwick::capture
