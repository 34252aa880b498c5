// The clipboard on X11: the CLIPBOARD selection. Text written here is owned by this
// process and handed to other programs from the loop (INCR when it exceeds one request);
// text read here is asked of the current owner as UTF8_STRING.

#include <fcntl.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/utf8.h"
#include "platform/clipboard.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/xcb_handles.h"

namespace tarnwick::platform {

namespace asio = boost::asio;

namespace {

// A text read from another program larger than this is dropped rather than collected.
constexpr std::size_t max_read_bytes = 64 * 1024 * 1024;
// A transfer to another program that has not finished by then is given up, so that a
// requestor that vanished mid-transfer does not keep its text here for ever.
constexpr auto transfer_time_limit = std::chrono::seconds(30);
// Reads use these properties of our window in turn, so that a late answer to a read that
// timed out is not taken for the answer to the next one.
constexpr std::size_t read_property_count = 4;

// `text` (well-formed UTF-8) in Latin-1, characters outside it as '?'.
std::string to_latin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (length == 1) {
            out.push_back(static_cast<char>(lead));
        } else if (length == 2 && i + 1 < text.size() && lead <= 0xC3) {
            out.push_back(static_cast<char>(((lead & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F)));
        } else {
            out.push_back('?');
        }
        i += length;
    }
    return out;
}

std::string from_latin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return out;
}

// What a read hands back: the text up to its first NUL, as well-formed UTF-8.
std::string clean_text(std::string_view bytes) {
    bytes = bytes.substr(0, bytes.find('\0'));
    return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

struct Atoms {
    xcb_atom_t clipboard = XCB_NONE;
    xcb_atom_t utf8_string = XCB_NONE;
    xcb_atom_t targets = XCB_NONE;
    xcb_atom_t text = XCB_NONE;
    xcb_atom_t incr = XCB_NONE;
    std::array<xcb_atom_t, read_property_count> read_properties{};
};

// One read in progress; every reader waiting for it waits on its timer, which a
// completed read cancels and an unanswered one lets expire.
struct PendingRead {
    explicit PendingRead(const asio::any_io_executor& loop) : timer(loop) {}
    asio::steady_timer timer;
    xcb_atom_t property = XCB_NONE;
    bool incremental = false;
    std::string bytes;
    bool done = false;
    // The clipboard is gone; the readers must not touch it.
    bool closed = false;
    std::optional<std::string> result;
};

// A text handed to another program in pieces (INCR).
struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::string bytes;
    std::size_t offset = 0;
    std::chrono::steady_clock::time_point started;
};

// One connection's worth of the clipboard: what a new connection replaces whole.
struct Link {
    XcbConnection connection;
    // Unmapped, ours: owns the selection and receives the answers.
    xcb_window_t window = XCB_NONE;
    Atoms atoms;
    // The loop's watch on the connection's socket.
    std::unique_ptr<asio::posix::stream_descriptor> watch;
    // The most one property change may carry.
    std::size_t chunk_bytes = 4096;
};

Result<Link> open_link(const asio::any_io_executor& loop, const std::string& display);

class X11Clipboard final : public Clipboard {
public:
    X11Clipboard(const asio::any_io_executor& loop, std::string display, Link link)
        : loop_(loop), display_(std::move(display)), x_(std::move(link)) {
        watch();
    }

    ~X11Clipboard() override {
        if (pending_) {
            pending_->closed = true;
            pending_->timer.cancel();
        }
    }

    asio::awaitable<std::optional<std::string>> read_text() override {
        // A notice that another program took the clipboard may be waiting.
        bool reachable = usable();
        if (owned_ && reachable) {
            pump();
            // Reading may be what found the connection lost.
            reachable = usable();
        }
        if (owned_) co_return clean_text(*owned_);
        if (!reachable) co_return std::nullopt;
        auto pending = pending_;
        if (!pending) {
            const SigpipeBlock quiet;
            const XcbReply<xcb_get_selection_owner_reply_t> owner(
                xcb_get_selection_owner_reply(c(), xcb_get_selection_owner(c(), x_.atoms.clipboard), nullptr));
            // Events that came in with the reply wait in XCB's queue, not on the socket.
            pump();
            if (!owner || owner->owner == XCB_NONE) co_return std::nullopt;
            pending = std::make_shared<PendingRead>(loop_);
            pending->property = x_.atoms.read_properties[next_property_++ % read_property_count];
            xcb_delete_property(c(), x_.window, pending->property);
            xcb_convert_selection(c(), x_.window, x_.atoms.clipboard, x_.atoms.utf8_string, pending->property,
                                  XCB_CURRENT_TIME);
            xcb_flush(c());
            pending->timer.expires_after(std::chrono::milliseconds(read_time_limit_ms));
            pending_ = pending;
        }
        constexpr auto token = asio::as_tuple(asio::use_awaitable);
        co_await pending->timer.async_wait(token);
        if (pending->closed) co_return std::nullopt;
        if (!pending->done) {
            pending->done = true;
            if (pending_ == pending) pending_.reset();
        }
        co_return pending->result;
    }

    void write_text(std::string text) override {
        owned_ = utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (!usable()) return;
        take_selection();
    }

private:
    xcb_connection_t* c() const { return x_.connection.get(); }

    bool connected() const { return x_.connection && xcb_connection_has_error(c()) == 0; }

    // Connected, on a new connection if the old one was lost: a restarted X server gets
    // the text this clipboard holds again.
    bool usable() {
        const auto outcome = keep_connected(
            x_, display_, "clipboard", [&](const std::string& display) { return open_link(loop_, display); },
            [&] {
                transfers_.clear();
                finish(std::nullopt);
            });
        if (outcome != XcbReconnect::reconnected) return outcome == XcbReconnect::connected;
        watch();
        if (owned_) take_selection();
        return connected();
    }

    void take_selection() {
        const SigpipeBlock quiet;
        xcb_set_selection_owner(c(), x_.window, x_.atoms.clipboard, XCB_CURRENT_TIME);
        xcb_flush(c());
    }

    void watch() {
        x_.watch->async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& error) {
            // Cancelled: the clipboard or its connection is being replaced.
            if (error) return;
            pump();
            if (connected()) watch();
        });
    }

    // Handles every event that has arrived.
    void pump() {
        const SigpipeBlock quiet;
        for (;;) {
            const XcbReply<xcb_generic_event_t> event(xcb_poll_for_event(c()));
            if (!event) break;
            switch (event->response_type & 0x7F) {
                case XCB_SELECTION_REQUEST:
                    serve(*reinterpret_cast<const xcb_selection_request_event_t*>(event.get()));
                    break;
                case XCB_SELECTION_CLEAR: {
                    const auto& clear = *reinterpret_cast<const xcb_selection_clear_event_t*>(event.get());
                    if (clear.selection == x_.atoms.clipboard) owned_.reset();
                    break;
                }
                case XCB_SELECTION_NOTIFY:
                    answered(*reinterpret_cast<const xcb_selection_notify_event_t*>(event.get()));
                    break;
                case XCB_PROPERTY_NOTIFY:
                    property_changed(*reinterpret_cast<const xcb_property_notify_event_t*>(event.get()));
                    break;
                default:
                    break;
            }
        }
        xcb_flush(c());
        if (!connected() && pending_) finish(std::nullopt);
    }

    void serve(const xcb_selection_request_event_t& request) {
        // Obsolete requestors name no property: the target is the property then.
        const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
        bool served = false;
        if (owned_ && request.selection == x_.atoms.clipboard) {
            if (request.target == x_.atoms.targets) {
                const xcb_atom_t targets[] = {x_.atoms.targets, x_.atoms.utf8_string, x_.atoms.text, XCB_ATOM_STRING};
                xcb_change_property(c(), XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                                    std::size(targets), targets);
                served = true;
            } else if (request.target == x_.atoms.utf8_string || request.target == x_.atoms.text) {
                send_text(request.requestor, property, x_.atoms.utf8_string, *owned_);
                served = true;
            } else if (request.target == XCB_ATOM_STRING) {
                send_text(request.requestor, property, XCB_ATOM_STRING, to_latin1(*owned_));
                served = true;
            }
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = served ? property : XCB_NONE;
        // SendEvent always carries 32 bytes.
        std::array<char, 32> wire{};
        std::memcpy(wire.data(), &notify, sizeof notify);
        xcb_send_event(c(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, wire.data());
    }

    void send_text(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, std::string bytes) {
        if (bytes.size() <= x_.chunk_bytes) {
            xcb_change_property(c(), XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                                static_cast<std::uint32_t>(bytes.size()), bytes.data());
            return;
        }
        // INCR: the requestor deletes the property to ask for each next piece.
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(transfers_, [&](const Transfer& t) {
            return now - t.started > transfer_time_limit || (t.requestor == requestor && t.property == property);
        });
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c(), requestor, XCB_CW_EVENT_MASK, &events);
        const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
        xcb_change_property(c(), XCB_PROP_MODE_REPLACE, requestor, property, x_.atoms.incr, 32, 1, &size);
        transfers_.push_back({requestor, property, type, std::move(bytes), 0, now});
    }

    void answered(const xcb_selection_notify_event_t& notify) {
        if (!pending_ || notify.requestor != x_.window || notify.selection != x_.atoms.clipboard) return;
        if (notify.property == XCB_NONE) {
            // The owner has no text to give.
            if (notify.target == x_.atoms.utf8_string) finish(std::nullopt);
            return;
        }
        if (notify.property != pending_->property) return;
        const XcbReply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(c(), take_property(notify.property), nullptr));
        if (!reply) return finish(std::nullopt);
        if (reply->type == x_.atoms.incr) {
            // Deleting the property asked for the first piece.
            pending_->incremental = true;
            return;
        }
        if (reply->format != 8) return finish(std::nullopt);
        finish(decode(reply->type, value_of(*reply)));
    }

    void property_changed(const xcb_property_notify_event_t& change) {
        if (change.state == XCB_PROPERTY_NEW_VALUE && change.window == x_.window && pending_ &&
            pending_->incremental && change.atom == pending_->property) {
            const XcbReply<xcb_get_property_reply_t> reply(
                xcb_get_property_reply(c(), take_property(change.atom), nullptr));
            if (!reply || (reply->format != 8 && reply->value_len != 0)) return finish(std::nullopt);
            const auto piece = value_of(*reply);
            if (piece.empty()) return finish(decode(reply->type, pending_->bytes));
            if (pending_->bytes.size() + piece.size() > max_read_bytes) return finish(std::nullopt);
            pending_->bytes.append(piece);
            return;
        }
        if (change.state != XCB_PROPERTY_DELETE) return;
        const auto transfer = std::ranges::find_if(
            transfers_, [&](const Transfer& t) { return t.requestor == change.window && t.property == change.atom; });
        if (transfer == transfers_.end()) return;
        // The last piece is empty and ends the transfer.
        const auto length = std::min(x_.chunk_bytes, transfer->bytes.size() - transfer->offset);
        xcb_change_property(c(), XCB_PROP_MODE_REPLACE, transfer->requestor, transfer->property, transfer->type, 8,
                            static_cast<std::uint32_t>(length), transfer->bytes.data() + transfer->offset);
        if (length == 0) {
            const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(c(), transfer->requestor, XCB_CW_EVENT_MASK, &none);
            transfers_.erase(transfer);
        } else {
            transfer->offset += length;
        }
    }

    // Reads and deletes one of our window's properties, whatever its type.
    xcb_get_property_cookie_t take_property(xcb_atom_t property) {
        return xcb_get_property(c(), 1, x_.window, property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                static_cast<std::uint32_t>(max_read_bytes / 4));
    }

    static std::string_view value_of(const xcb_get_property_reply_t& reply) {
        return {static_cast<const char*>(xcb_get_property_value(&reply)),
                static_cast<std::size_t>(xcb_get_property_value_length(&reply))};
    }

    // Text of the answer's type; nothing for any other type, which an owner holding
    // only, say, an image may answer with whatever was asked.
    std::optional<std::string> decode(xcb_atom_t type, std::string_view bytes) const {
        if (type == XCB_ATOM_STRING) return clean_text(from_latin1(bytes));
        if (type == x_.atoms.utf8_string || type == x_.atoms.text) return clean_text(bytes);
        return std::nullopt;
    }

    void finish(std::optional<std::string> result) {
        auto pending = std::exchange(pending_, nullptr);
        if (!pending) return;
        pending->result = std::move(result);
        pending->done = true;
        pending->timer.cancel();
    }

    asio::any_io_executor loop_;
    std::string display_;
    Link x_;
    std::optional<std::string> owned_;
    std::shared_ptr<PendingRead> pending_;
    std::size_t next_property_ = 0;
    std::vector<Transfer> transfers_;
};

Result<Link> open_link(const asio::any_io_executor& loop, const std::string& display) {
    auto opened = connect_display(display);
    if (!opened) return std::unexpected(std::move(opened.error()));
    XcbConnection connection = std::move(opened->connection);
    auto* c = connection.get();
    const std::string& name = opened->name;

    std::vector<std::string> names{"CLIPBOARD", "UTF8_STRING", "TARGETS", "TEXT", "INCR"};
    for (std::size_t i = 0; i < read_property_count; ++i) names.push_back("TARNWICK_CLIPBOARD_" + std::to_string(i));
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const auto& atom : names) {
        cookies.push_back(xcb_intern_atom(c, 0, static_cast<std::uint16_t>(atom.size()), atom.data()));
    }
    std::vector<xcb_atom_t> values;
    for (const auto cookie : cookies) {
        const XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
        if (!reply) return fail("X display " + name + ": cannot intern the clipboard's atoms");
        values.push_back(reply->atom);
    }
    Atoms atoms{values[0], values[1], values[2], values[3], values[4], {}};
    std::copy(values.begin() + 5, values.end(), atoms.read_properties.begin());

    // An unmapped window of our own to own the selection and receive answers on.
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, opened->screen.root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    xcb_flush(c);
    if (const int error = xcb_connection_has_error(c); error != 0) {
        return fail("lost X display " + name + " while setting up the clipboard: " + describe_connection_error(error));
    }
    // The loop watches its own descriptor; XCB keeps and closes the original.
    const int fd = ::fcntl(xcb_get_file_descriptor(c), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("cannot watch the X connection: ") + std::strerror(errno));
    Link link;
    link.chunk_bytes = std::max<std::size_t>(
        4096, (static_cast<std::size_t>(xcb_get_setup(c)->maximum_request_length) * 4 - 64) & ~std::size_t{3});
    link.connection = std::move(connection);
    link.window = window;
    link.atoms = atoms;
    link.watch = std::make_unique<asio::posix::stream_descriptor>(loop, fd);
    return link;
}

}  // namespace

Result<std::unique_ptr<Clipboard>> open_x11_clipboard(asio::any_io_executor loop, std::string display) {
    auto link = open_link(loop, display);
    if (!link) return std::unexpected(std::move(link.error()));
    return std::make_unique<X11Clipboard>(loop, std::move(display), std::move(*link));
}

}  // namespace tarnwick::platform
