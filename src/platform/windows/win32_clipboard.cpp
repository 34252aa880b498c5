#include "platform/windows/win32_clipboard.h"

#include <windows.h>

#include <chrono>
#include <cstring>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging.h"
#include "platform/windows/win32_error.h"

namespace tarnwick::platform {
namespace asio = boost::asio;

namespace {

// A text read from another program larger than this (in UTF-16 units) is dropped rather
// than collected, as on X11.
constexpr std::size_t max_read_units = 32 * 1024 * 1024;
// Another program holding the clipboard open is waited for this long between attempts.
constexpr auto retry_interval = std::chrono::milliseconds(10);
// A write cannot wait on the loop: it tries a few times at once, as others do.
constexpr int write_attempts = 11;

// Closes the clipboard this thread opened.
struct OpenClipboard {
    ~OpenClipboard() { ::CloseClipboard(); }
};

// The clipboard's text, or nothing (no text, too large, unreadable); the clipboard must
// be open.
std::optional<std::string> read_open_clipboard() {
    const HANDLE data = ::GetClipboardData(CF_UNICODETEXT);
    if (!data) return std::nullopt;
    const auto* units = static_cast<const wchar_t*>(::GlobalLock(data));
    if (!units) return std::nullopt;
    const std::size_t count = ::GlobalSize(data) / sizeof(wchar_t);
    std::optional<std::string> text;
    if (count <= max_read_units) {
        const std::wstring_view all(units, count);
        text = to_utf8(all.substr(0, all.find(L'\0')));
    }
    ::GlobalUnlock(data);
    return text;
}

class Win32Clipboard final : public Clipboard {
public:
    explicit Win32Clipboard(asio::any_io_executor loop) : loop_(std::move(loop)) {}
    ~Win32Clipboard() override { *alive_ = false; }

    asio::awaitable<std::optional<std::string>> read_text() override {
        // Another program may hold the clipboard open for a moment: tried again on the
        // loop's timer, never by blocking the loop, until the time limit.
        const auto alive = alive_;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(read_time_limit_ms);
        asio::steady_timer timer(loop_);
        for (;;) {
            if (!*alive) co_return std::nullopt;
            if (::OpenClipboard(nullptr)) {
                const OpenClipboard open;
                co_return read_open_clipboard();
            }
            if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
            timer.expires_after(retry_interval);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    void write_text(std::string text) override {
        const std::wstring units = to_wide(text);
        const HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, (units.size() + 1) * sizeof(wchar_t));
        if (!block) return log_failure("GlobalAlloc failed");
        void* locked = ::GlobalLock(block);
        if (!locked) {
            log_failure("GlobalLock failed");
            ::GlobalFree(block);
            return;
        }
        std::memcpy(locked, units.c_str(), (units.size() + 1) * sizeof(wchar_t));
        ::GlobalUnlock(block);
        bool opened = false;
        for (int attempt = 0; attempt < write_attempts && !opened; ++attempt) {
            if (attempt > 0) ::Sleep(0);
            opened = ::OpenClipboard(nullptr);
        }
        if (!opened) {
            log_failure("OpenClipboard failed");
            ::GlobalFree(block);
            return;
        }
        const OpenClipboard open;
        // Emptied first, so that the text is the only thing on it.
        if (!::EmptyClipboard()) {
            log_failure("EmptyClipboard failed");
            ::GlobalFree(block);
            return;
        }
        // On success the system owns the block.
        if (!::SetClipboardData(CF_UNICODETEXT, block)) {
            log_failure("SetClipboardData failed");
            ::GlobalFree(block);
        }
    }

private:
    static void log_failure(std::string_view what) {
        logging::logger("tarnwick::clipboard")->warn("Failed to write the clipboard: {}", win32_error_message(what));
    }

    asio::any_io_executor loop_;
    // Read by reads still waiting when the clipboard goes.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

Result<std::unique_ptr<Clipboard>> open_win32_clipboard(asio::any_io_executor loop) {
    return std::make_unique<Win32Clipboard>(std::move(loop));
}

}  // namespace tarnwick::platform
