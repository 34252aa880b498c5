#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.h"

namespace tarnwick::platform {

// The desktop's clipboard text, shared with the local user's programs. Runs on the
// capture loop's single-threaded executor: requests from other programs for text this
// process wrote are served from that loop, and a read waits on it without blocking it.
// Used by that loop's thread only; destroy it before the loop's execution context.
class Clipboard {
public:
    // How long a read waits for the clipboard's owner to hand over its text.
    static constexpr int read_time_limit_ms = 1000;

    virtual ~Clipboard() = default;

    // The clipboard's text, cut at its first NUL character, with bytes that are not
    // UTF-8 replaced by U+FFFD. Nothing when the clipboard holds no text, has no owner,
    // or its owner does not hand the text over within the time limit. A read still
    // waiting when the clipboard is destroyed ends with nothing and touches it no more.
    virtual boost::asio::awaitable<std::optional<std::string>> read_text() = 0;

    // Makes `text` the clipboard's only content (an empty text too).
    virtual void write_text(std::string text) = 0;
};

}  // namespace tarnwick::platform
