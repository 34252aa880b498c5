/*
 * Turns the root window of an X display into frames with the pointer painted in. Each frame() call
 * makes sure there is a session, drains the queued events into flags, sends its requests together,
 * then collects the replies and paints the pointer over the image. State outlives connections,
 * while Session holds what dies with one. An image_generation counter ties them together: it moves
 * on whenever the buffer or the pointer image changes, which makes the recorded pointer drawing
 * out of date. Pixels saved from under the pointer belong to one particular image, so they are
 * dropped when a new image replaces it.
 */
#include "platform/linux/x11_desktop_source.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "core/logging.h"
#include "platform/linux/xcb_handles.h"

namespace tarnwick::platform {

Result<ShmSegment> ShmSegment::create(std::size_t size) {
    const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return fail(std::string("shmget: ") + std::strerror(errno));
    // shmat() reports failure through errno, which the shmctl() below may overwrite, so it is
    // saved first.
    void* data = ::shmat(id, nullptr, 0);
    const int attach_error = errno;
    // Marked for removal at once: the X server can still attach while this process is
    // attached, and nothing is left behind whenever this process ends.
    ::shmctl(id, IPC_RMID, nullptr);
    // shmat() signals failure with the address -1, not with null. By now the segment is already
    // marked for removal, so a failed attach leaves none behind.
    if (data == reinterpret_cast<void*>(-1)) return fail(std::string("shmat: ") + std::strerror(attach_error));
    return ShmSegment(id, static_cast<std::uint8_t*>(data), size);
}

// Clearing the pointer makes a second call do nothing. The id needs no removal here, because
// create() has already marked it.
void ShmSegment::release() {
    if (data_ != nullptr) ::shmdt(data_);
    data_ = nullptr;
    id_ = -1;
}

namespace {

auto log() { return logging::logger("tarnwick::platform"); }

// Holds for the screen image because connect() refuses displays that do not store root pixels in
// 32 bits.
constexpr int bytes_per_pixel = 4;
// Larger pointer images are refused rather than drawn or sent.
constexpr std::uint32_t max_pointer_side = 256;

// The pointer image as XFIXES gives it: premultiplied 0xAARRGGBB, row by row.
struct PointerImage {
    int width = 0;
    int height = 0;
    int hotspot_x = 0;
    int hotspot_y = 0;
    std::vector<std::uint32_t> argb;
    // Size and hotspot take part too, so the same pixels with a moved hotspot count as a new
    // pointer image.
    friend bool operator==(const PointerImage&, const PointerImage&) = default;
};

// Undoes the premultiplication and writes each pixel as the bytes B, G, R, A, since channel 0 is
// the lowest byte of 0xAARRGGBB.
PointerShape straight_alpha_shape(const PointerImage& image) {
    PointerShape shape;
    shape.type = PointerShape::Type::color;
    shape.width = static_cast<std::uint32_t>(image.width);
    shape.height = static_cast<std::uint32_t>(image.height);
    shape.pitch = shape.width * bytes_per_pixel;
    shape.hotspot_x = image.hotspot_x;
    shape.hotspot_y = image.hotspot_y;
    shape.bytes.resize(image.argb.size() * bytes_per_pixel);
    auto* out = shape.bytes.data();
    for (const std::uint32_t pixel : image.argb) {
        const std::uint32_t alpha = pixel >> 24;
        for (int channel = 0; channel < 3; ++channel) {
            const std::uint32_t value = (pixel >> (8 * channel)) & 0xff;
            // Divides by alpha with rounding: a channel of 64 at alpha 128 gives (16320 + 64) /
            // 128 = 128. Alpha 0 would divide by zero and has no visible colour, so it gives 0;
            // the cap handles a channel larger than its alpha.
            out[channel] =
                alpha == 0 ? 0
                           : static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (value * 255 + alpha / 2) / alpha));
        }
        out[3] = static_cast<std::uint8_t>(alpha);
        out += bytes_per_pixel;
    }
    return shape;
}

// Where the pointer was drawn into the current image, to tell whether it must be redrawn.
struct DrawnPointer {
    bool shown = false;
    int x = 0;
    int y = 0;
    // The value of State::image_generation at drawing time. It makes a pointer that has not moved
    // count as out of date after a new read or a new pointer image.
    std::uint64_t image_generation = 0;
    friend bool operator==(const DrawnPointer&, const DrawnPointer&) = default;
};

// Everything that lives as long as one connection to the X server.
struct Session {
    XcbConnection connection;
    xcb_window_t root = XCB_NONE;
    // The size the buffer is fitted to. Whoever changes it must call fit_buffer() afterwards,
    // because the stride and image size are computed from it.
    int width = 0;
    int height = 0;
    // Extension event codes; 0 where the server lacks the extension.
    std::uint8_t damage_event = 0;
    std::uint8_t xfixes_event = 0;
    std::uint8_t randr_event = 0;
    // XCB_NONE without DAMAGE; frame() then treats the screen as changed on every call.
    xcb_damage_damage_t damage = XCB_NONE;
    // The request that last emptied the damage region.
    std::uint32_t subtract_sequence = 0;
    // Cleared by fit_buffer() when a segment cannot be created or attached, and not set again on
    // this connection; a reconnect tries shared memory anew.
    bool use_shm = false;
    // The server's id for its attachment; meaningful only while `segment` holds a value.
    xcb_shm_seg_t shm_attachment = XCB_NONE;
    std::optional<ShmSegment> segment;
    // The GetImage fallback's image: the reply itself.
    XcbReply<xcb_get_image_reply_t> plain_image;

    xcb_connection_t* c() const { return connection.get(); }
    // Rows carry no padding: 1366 pixels take 5464 bytes.
    int stride() const { return width * bytes_per_pixel; }
    std::size_t image_size() const { return static_cast<std::size_t>(stride()) * static_cast<std::size_t>(height); }

    // Null while no image is held, as with GetImage before the first read or after a failed one.
    std::uint8_t* image() const {
        if (use_shm) return segment ? segment->data() : nullptr;
        return plain_image ? xcb_get_image_data(plain_image.get()) : nullptr;
    }

    // Makes the image buffer fit the current size: a new shared segment per size.
    void fit_buffer(const std::string& display) {
        // Each GetImage reply brings its own buffer, so there is nothing to allocate; dropping the
        // old reply keeps an image of the former size from being used.
        if (!use_shm) {
            plain_image.reset();
            return;
        }
        if (segment && segment->size() == image_size()) return;
        if (segment) {
            // Once both the server and this process have let go, the kernel frees the old segment,
            // as it was marked for removal at creation.
            xcb_shm_detach(c(), shm_attachment);
            segment.reset();
        }
        auto created = ShmSegment::create(image_size());
        XcbError error;
        if (created) {
            shm_attachment = xcb_generate_id(c());
            // Checked, so that a refusal shows up here and not at the first read. The final 0 asks
            // for a writable attachment, which the server needs to store the image.
            error.reset(xcb_request_check(
                c(), xcb_shm_attach_checked(c(), shm_attachment, static_cast<std::uint32_t>(created->id()), 0)));
        }
        if (!created || error) {
            // A server on another host cannot see this machine's memory.
            log()->warn("X display {}: MIT-SHM unusable ({}), reading the screen with GetImage", display,
                        created ? "attach failed with X error " + std::to_string(error->error_code)
                                : created.error().to_string());
            use_shm = false;
            return;
        }
        // Kept only after the server has attached; on the failure path above, `created` gives the
        // memory up by itself.
        segment = std::move(*created);
    }
};

}  // namespace

// Everything a source remembers between calls, including across reconnects. The flags say what the
// next frame() must fetch, and the drawing fields say what is painted into the current buffer.
struct X11DesktopSource::State {
    std::string display;
    // Null after a lost connection until ensure_session() opens another.
    std::unique_ptr<Session> session;

    // The screen must be read on the next call (first call, damage, resize, reconnect).
    bool dirty = true;
    // The pointer image must be fetched (first call, cursor change, failed fetch).
    bool pointer_image_stale = true;
    std::uint64_t image_reads = 0;
    // Bumped whenever the image is read or the pointer image changes: either invalidates
    // what is drawn.
    std::uint64_t image_generation = 0;

    // The last usable pointer image. It stays in use when a later fetch fails or brings an image
    // that is refused.
    std::optional<PointerImage> pointer_image;
    // Survives a reconnect, so an unchanged pointer is not handed out as a new shape again.
    std::optional<PointerShape> delivered_shape;

    DrawnPointer drawn;
    // The image pixels under the drawn pointer, restored before drawing it elsewhere.
    std::vector<std::uint8_t> under_pointer;
    // The saved rectangle in image coordinates, already clipped to the image. Zero width and
    // height mean there is nothing to restore.
    int under_x = 0;
    int under_y = 0;
    int under_width = 0;
    int under_height = 0;

    // For messages only; connect() passes null to xcb for an empty name and lets it read DISPLAY
    // itself.
    std::string display_name() const {
        if (!display.empty()) return display;
        const char* from_environment = std::getenv("DISPLAY");
        return from_environment ? from_environment : "(DISPLAY unset)";
    }

    Result<std::unique_ptr<Session>> connect() const;
    Result<void> ensure_session();
    Error lose_session(std::string what);
    Result<DesktopFrame> frame();
    // Carries a request from request_read() to await_read(); `shm` tells which kind of reply the
    // sequence number stands for.
    struct PendingRead {
        bool shm;
        unsigned int sequence;
    };
    PendingRead request_read();
    bool await_read(const PendingRead& read, XcbError& error);
    void read_events(bool& resized);
    Result<void> refit_to_root();
    void restore_under_pointer(std::uint8_t* image, int stride);
    void draw_pointer(std::uint8_t* image, int width, int height, int stride, int x, int y);
};

// Checks the pixel format first, then negotiates extensions, and fits the buffer last, since that
// needs the size and the MIT-SHM answer. Missing extensions only reduce what the session can do;
// an unusable connection, screen or pixel format fails the call.
Result<std::unique_ptr<Session>> X11DesktopSource::State::connect() const {
    const auto name = display_name();
    int screen_number = 0;
    auto session = std::make_unique<Session>();
    session->connection.reset(xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number));
    auto* c = session->c();
    // xcb_connect() returns a connection object even when it fails, so the error state has to be
    // asked for.
    if (const int error = xcb_connection_has_error(c); error != 0) {
        return fail("cannot connect to X display " + name + ": " + describe_connection_error(error));
    }
    const auto* setup = xcb_get_setup(c);
    auto roots = xcb_setup_roots_iterator(setup);
    // The number comes from the display name: for ":0.1" it is 1 and the iterator steps once. If
    // the server has fewer screens, the iterator runs out and the check below reports it.
    for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
    if (roots.rem == 0) return fail("X display " + name + " has no screen " + std::to_string(screen_number));
    const xcb_screen_t& screen = *roots.data;

    // The image is read as the server lays it out: it must be 32-bit B, G, R, X.
    bool four_bytes = false;
    // Depth and storage size differ: a depth of 24 counts as four bytes when the server stores
    // such pixels in 32 bits.
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0; xcb_format_next(&formats)) {
        if (formats.data->depth == screen.root_depth) four_bytes = formats.data->bits_per_pixel == 32;
    }
    bool rgb_masks = false;
    for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem > 0; xcb_depth_next(&depths)) {
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0; xcb_visualtype_next(&visuals)) {
            const auto& visual = *visuals.data;
            if (visual.visual_id == screen.root_visual) {
                rgb_masks = visual._class == XCB_VISUAL_CLASS_TRUE_COLOR && visual.red_mask == 0xff0000 &&
                            visual.green_mask == 0xff00 && visual.blue_mask == 0xff;
            }
        }
    }
    // The masks describe a pixel as a number 0xRRGGBB; only with the least significant byte first
    // does that lie in memory as B, G, R, X, the order draw_pointer() writes.
    if (!four_bytes || !rgb_masks || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        return fail("X display " + name + " has an unsupported pixel format (depth " +
                    std::to_string(screen.root_depth) + ")");
    }
    session->root = screen.root;
    session->width = screen.width_in_pixels;
    session->height = screen.height_in_pixels;

    // Sends all four queries before the first xcb_get_extension_data() blocks for an answer,
    // sparing a round trip per extension.
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_damage_id);
    xcb_prefetch_extension_data(c, &xcb_xfixes_id);
    xcb_prefetch_extension_data(c, &xcb_randr_id);
    const auto* shm = xcb_get_extension_data(c, &xcb_shm_id);
    const auto* damage = xcb_get_extension_data(c, &xcb_damage_id);
    const auto* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    const auto* randr = xcb_get_extension_data(c, &xcb_randr_id);

    // DAMAGE and XFIXES refuse every request until their version has been agreed.
    const auto shm_version = shm && shm->present ? std::optional(xcb_shm_query_version(c)) : std::nullopt;
    // These requests go out before the replies are collected further down. An absent extension is
    // never asked, since xcb closes the connection on a request to one.
    const auto damage_version =
        damage && damage->present
            ? std::optional(xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION))
            : std::nullopt;
    const auto xfixes_version =
        xfixes && xfixes->present
            ? std::optional(xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION))
            : std::nullopt;
    const auto randr_version =
        randr && randr->present
            ? std::optional(xcb_randr_query_version(c, XCB_RANDR_MAJOR_VERSION, XCB_RANDR_MINOR_VERSION))
            : std::nullopt;

    session->use_shm =
        shm_version && XcbReply<xcb_shm_query_version_reply_t>(xcb_shm_query_version_reply(c, *shm_version, nullptr));
    if (!session->use_shm) log()->warn("X display {} has no MIT-SHM: reading the screen with GetImage", name);

    if (damage_version &&
        XcbReply<xcb_damage_query_version_reply_t>(xcb_damage_query_version_reply(c, *damage_version, nullptr))) {
        session->damage_event = damage->first_event;
        session->damage = xcb_generate_id(c);
        // At this level a notice comes when the region goes from empty to non-empty, not for every
        // change. The region must therefore be emptied at each read, or no further notice arrives.
        xcb_damage_create(c, session->damage, session->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        // Creating it reports the whole screen; the first read covers that.
        session->subtract_sequence = xcb_damage_subtract(c, session->damage, XCB_NONE, XCB_NONE).sequence;
    } else {
        log()->warn("X display {} has no DAMAGE: reading the screen on every frame", name);
    }

    if (xfixes_version &&
        XcbReply<xcb_xfixes_query_version_reply_t>(xcb_xfixes_query_version_reply(c, *xfixes_version, nullptr))) {
        session->xfixes_event = xfixes->first_event;
        xcb_xfixes_select_cursor_input(c, session->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    } else {
        log()->warn("X display {} has no XFIXES: the pointer is neither drawn nor sent", name);
    }

    if (randr_version &&
        XcbReply<xcb_randr_query_version_reply_t>(xcb_randr_query_version_reply(c, *randr_version, nullptr))) {
        session->randr_event = randr->first_event;
        xcb_randr_select_input(c, session->root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    }

    // May turn use_shm off again if the server cannot attach the memory.
    session->fit_buffer(name);
    xcb_flush(c);
    // The selections above were sent unchecked, so a connection that broke along the way is
    // noticed here.
    if (const int error = xcb_connection_has_error(c); error != 0) {
        return fail("lost X display " + name + " while setting up: " + describe_connection_error(error));
    }
    return session;
}

// Does nothing while a session exists. A new one starts with an empty buffer, so both the screen
// and the pointer image are marked for fetching, the generation moves on so that `drawn` no longer
// matches, and the saved pixels of the old buffer are forgotten.
Result<void> X11DesktopSource::State::ensure_session() {
    if (session) return {};
    auto connected = connect();
    if (!connected) return std::unexpected(std::move(connected.error()));
    session = std::move(*connected);
    if (image_reads > 0) log()->info("X display {}: reconnected", display_name());
    dirty = true;
    pointer_image_stale = true;
    ++image_generation;
    under_width = under_height = 0;
    return {};
}

// Builds the error for a failed call, and drops the session only if the connection itself is
// broken; a mere request failure leaves it open. Callers must not use the session or a connection
// pointer taken from it afterwards.
Error X11DesktopSource::State::lose_session(std::string what) {
    const int code = session ? xcb_connection_has_error(session->c()) : 0;
    if (code == 0) return Error(std::move(what));
    log()->warn("X display {}: connection lost ({}), reconnecting on the next frame", display_name(),
                describe_connection_error(code));
    session.reset();
    return Error(what + ": connection to X display " + display_name() + " lost (" + describe_connection_error(code) +
                 ")");
}

void X11DesktopSource::State::read_events(bool& resized) {
    auto* c = session->c();
    // Null means an empty queue or a broken connection alike, so frame() checks the connection
    // after this call.
    while (const XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
        // The top bit marks events sent by other clients and is masked off. Errors of unchecked
        // requests arrive with type 0 and match none of the branches.
        const std::uint8_t type = event->response_type & 0x7f;
        // The signed difference of sequence numbers keeps the order across wraparound: event
        // 0xFFFFFFFE against subtract 2 gives -4, so the event is older and is skipped.
        if (session->damage_event != 0 && type == session->damage_event + XCB_DAMAGE_NOTIFY) {
            // A notice sent before the last subtract is covered by the read that followed it.
            if (static_cast<std::int32_t>(event->full_sequence - session->subtract_sequence) >= 0) dirty = true;
        } else if (session->xfixes_event != 0 && type == session->xfixes_event + XCB_XFIXES_CURSOR_NOTIFY) {
            pointer_image_stale = true;
        } else if (session->randr_event != 0 && type == session->randr_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
            resized = true;
            dirty = true;
        }
    }
}

// Takes the root window's current size, replacing the image buffer when it differs.
Result<void> X11DesktopSource::State::refit_to_root() {
    auto* c = session->c();
    const XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, session->root), nullptr));
    if (!geometry) return std::unexpected(lose_session("reading the desktop size failed"));
    // A notice without a change of size keeps the buffer and the saved pixels.
    if (geometry->width == session->width && geometry->height == session->height) return {};
    // The new size must be stored before fit_buffer(), which computes the segment size from it.
    session->width = geometry->width;
    session->height = geometry->height;
    session->fit_buffer(display_name());
    dirty = true;
    ++image_generation;
    // The saved pixels belong to the old buffer and its stride; restoring them into the new one
    // would damage the image or write outside it.
    under_width = under_height = 0;
    return {};
}

// `image` must be the same buffer the pixels were taken from. With nothing saved the loop does not
// run, so a null image is not touched.
void X11DesktopSource::State::restore_under_pointer(std::uint8_t* image, int stride) {
    const auto row_bytes = static_cast<std::size_t>(under_width) * bytes_per_pixel;
    for (int row = 0; row < under_height; ++row) {
        std::memcpy(image + static_cast<std::ptrdiff_t>(under_y + row) * stride + under_x * bytes_per_pixel,
                    under_pointer.data() + static_cast<std::size_t>(row) * row_bytes, row_bytes);
    }
    // Marks the pixels as used up, so that a second call changes nothing.
    under_width = under_height = 0;
}

// Blends the premultiplied pointer image over the screen at (x, y) minus the hotspot,
// keeping the pixels it covers.
void X11DesktopSource::State::draw_pointer(std::uint8_t* image, int width, int height, int stride, int x, int y) {
    // Requires a pointer image; frame() calls this only when one is held.
    const auto& pointer = *pointer_image;
    const int left = x - pointer.hotspot_x;
    const int top = y - pointer.hotspot_y;
    // Clips the pointer to the image. At x = 2 with hotspot 4 and width 24, left is -2, so columns
    // 0 to 21 are drawn.
    const int x0 = std::max(0, left);
    const int y0 = std::max(0, top);
    const int x1 = std::min(width, left + pointer.width);
    const int y1 = std::min(height, top + pointer.height);
    // Wholly outside the image: nothing is drawn, and nothing is left to restore because frame()
    // has already emptied the saved rectangle.
    if (x0 >= x1 || y0 >= y1) return;

    under_x = x0;
    under_y = y0;
    under_width = x1 - x0;
    under_height = y1 - y0;
    const auto row_bytes = static_cast<std::size_t>(under_width) * bytes_per_pixel;
    under_pointer.resize(row_bytes * static_cast<std::size_t>(under_height));
    for (int row = y0; row < y1; ++row) {
        std::uint8_t* line = image + static_cast<std::ptrdiff_t>(row) * stride;
        // The row is saved before it is blended, or the old pointer would stay in the image when
        // it moves.
        std::memcpy(under_pointer.data() + static_cast<std::size_t>(row - y0) * row_bytes, line + x0 * bytes_per_pixel,
                    row_bytes);
        // Shifted by `left` so that it can be indexed by screen column: with left = -2, column 0
        // reads the pointer's third pixel.
        const std::uint32_t* source =
            pointer.argb.data() + static_cast<std::ptrdiff_t>(row - top) * pointer.width - left;
        for (int column = x0; column < x1; ++column) {
            const std::uint32_t pixel = source[column];
            const std::uint32_t alpha = pixel >> 24;
            if (alpha == 0) continue;
            std::uint8_t* target = line + column * bytes_per_pixel;
            for (int channel = 0; channel < 3; ++channel) {
                const std::uint32_t value = (pixel >> (8 * channel)) & 0xff;
                // The pointer's channel is already multiplied by alpha, so only the screen's share
                // is scaled: 64 at alpha 128 over 200 gives 64 + (25400 + 127) / 255 = 164.
                const std::uint32_t blended = value + (target[channel] * (255 - alpha) + 127) / 255;
                target[channel] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, blended));
            }
        }
    }
}

// Empties the damage region and asks for the whole screen, into the shared segment or as
// a reply.
X11DesktopSource::State::PendingRead X11DesktopSource::State::request_read() {
    auto* c = session->c();
    if (session->damage != XCB_NONE) {
        // Must go out before the image request. The server works in order, so a change before the
        // subtract is in the image, and a later one fills the region again and brings a new
        // notice.
        session->subtract_sequence = xcb_damage_subtract(c, session->damage, XCB_NONE, XCB_NONE).sequence;
    }
    // Loses nothing, as the sizes come from 16-bit fields of the X protocol.
    const auto width = static_cast<std::uint16_t>(session->width);
    const auto height = static_cast<std::uint16_t>(session->height);
    if (session->use_shm) {
        return {true, xcb_shm_get_image(c, session->root, 0, 0, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                        session->shm_attachment, 0)
                          .sequence};
    }
    return {false, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, session->root, 0, 0, width, height, ~0u).sequence};
}

// Returns true once a complete image is in the buffer. On failure `error` holds the X error, or
// stays empty when there was none, as after a lost connection.
bool X11DesktopSource::State::await_read(const PendingRead& read, XcbError& error) {
    auto* c = session->c();
    xcb_generic_error_t* raw_error = nullptr;
    bool done = false;
    if (read.shm) {
        // The pixels are in the shared segment already; the reply only tells that the server has
        // finished writing them.
        const XcbReply<xcb_shm_get_image_reply_t> reply(
            xcb_shm_get_image_reply(c, xcb_shm_get_image_cookie_t{read.sequence}, &raw_error));
        done = reply != nullptr;
    } else {
        session->plain_image.reset(xcb_get_image_reply(c, xcb_get_image_cookie_t{read.sequence}, &raw_error));
        // A reply shorter than the expected image is dropped, because later code reads and writes
        // the full image_size().
        done = session->plain_image &&
               static_cast<std::size_t>(xcb_get_image_data_length(session->plain_image.get())) >= session->image_size();
        if (!done) session->plain_image.reset();
    }
    error.reset(raw_error);
    return done;
}

// Produces one frame. A failed read leaves `dirty` set, so the next call reads the screen again.
Result<DesktopFrame> X11DesktopSource::State::frame() {
    if (auto opened = ensure_session(); !opened) return std::unexpected(std::move(opened.error()));
    auto* c = session->c();

    bool resized = false;
    read_events(resized);
    if (xcb_connection_has_error(c) != 0) return std::unexpected(lose_session("reading X events failed"));
    // Done before the requests below, so that they ask for the current size and have a buffer that
    // fits it.
    if (resized) {
        if (auto refit = refit_to_root(); !refit) return std::unexpected(std::move(refit.error()));
    }
    if (session->damage == XCB_NONE) dirty = true;

    // Everything this frame needs goes out before any reply is awaited: one round trip.
    const auto pointer_cookie = xcb_query_pointer(c, session->root);
    const bool fetch_pointer_image = pointer_image_stale && session->xfixes_event != 0;
    const auto pointer_image_cookie =
        fetch_pointer_image ? std::optional(xcb_xfixes_get_cursor_image(c)) : std::nullopt;
    std::optional<PendingRead> read;
    if (dirty) read = request_read();

    const XcbReply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c, pointer_cookie, nullptr));
    std::optional<PointerShape> new_shape;
    if (pointer_image_cookie) {
        // Fails with BadAccess while the client that made the cursor is gone and its slot
        // unused: keep the previous image and ask again next time.
        const XcbReply<xcb_xfixes_get_cursor_image_reply_t> reply(
            xcb_xfixes_get_cursor_image_reply(c, *pointer_image_cookie, nullptr));
        // The length check guards the copy below, which takes width * height pixels from the
        // reply.
        if (reply && reply->width > 0 && reply->height > 0 && reply->width <= max_pointer_side &&
            reply->height <= max_pointer_side &&
            xcb_xfixes_get_cursor_image_cursor_image_length(reply.get()) >= reply->width * reply->height) {
            const auto* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
            PointerImage fetched{reply->width, reply->height, reply->xhot, reply->yhot,
                                 std::vector<std::uint32_t>(pixels, pixels + reply->width * reply->height)};
            pointer_image_stale = false;
            // Animated pointers and repeated cursor changes often bring the same image again.
            if (fetched != pointer_image) {
                pointer_image = std::move(fetched);
                ++image_generation;
                auto shape = straight_alpha_shape(*pointer_image);
                // Images that differ only in the colour of fully transparent pixels convert to the
                // same shape, so the converted form is compared as well.
                if (shape != delivered_shape) {
                    delivered_shape = shape;
                    new_shape = std::move(shape);
                }
            }
        } else if (reply) {
            // An image arrived but was refused, for instance for its size. Asking again would
            // bring the same one, so the next cursor change is awaited; without any reply the flag
            // stays set.
            pointer_image_stale = false;
        }
    }
    if (!pointer) {
        // The reply to the screen request will not be collected, so xcb is told to throw it away
        // when it comes.
        if (read) xcb_discard_reply(c, read->sequence);
        return std::unexpected(lose_session("querying the pointer failed"));
    }

    bool updated = false;
    if (read) {
        // At most two attempts: the second happens only if the size turns out to have changed, and
        // then uses the refitted buffer.
        for (int attempt = 0;; ++attempt) {
            XcbError error;
            if (await_read(*read, error)) break;
            if (xcb_connection_has_error(c) != 0) return std::unexpected(lose_session("reading the screen failed"));
            // The desktop may have shrunk before its change notice came in.
            const int old_width = session->width;
            const int old_height = session->height;
            if (auto refit = refit_to_root(); !refit) return std::unexpected(std::move(refit.error()));
            const bool same_size = session->width == old_width && session->height == old_height;
            if (attempt > 0 || same_size) {
                return fail("reading the screen failed" +
                            (error ? ": X error " + std::to_string(error->error_code) : std::string()));
            }
            read = request_read();
        }
        dirty = false;
        updated = true;
        ++image_reads;
        ++image_generation;
        // A fresh image holds no pointer, so pixels saved from the previous one must not be
        // written over it.
        under_width = under_height = 0;
    }

    // Taken after the read, since a refit or a GetImage reply replaces the buffer.
    std::uint8_t* image = session->image();
    const bool shown = pointer->same_screen != 0 && pointer_image.has_value();
    // The position is zeroed while the pointer is hidden, so its movements then cause no redraw.
    const DrawnPointer wanted{shown, shown ? pointer->root_x : 0, shown ? pointer->root_y : 0, image_generation};
    if (wanted != drawn) {
        // A freshly read image needs no restoring; otherwise the old pointer must be removed
        // before drawing the new one, which reuses the saved area.
        if (!updated) restore_under_pointer(image, session->stride());
        if (wanted.shown) draw_pointer(image, session->width, session->height, session->stride(), wanted.x, wanted.y);
        drawn = wanted;
        updated = true;
    }

    DesktopFrame result;
    // Points into the session's buffer without copying. A later call may redraw it, overwrite it
    // or free it, so the pixels must be used before then.
    result.image = DesktopImage{{image, session->image_size()}, session->width, session->height, session->stride()};
    result.updated = updated;
    result.pointer_shape = std::move(new_shape);
    return result;
}

X11DesktopSource::X11DesktopSource(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here because destroying the unique_ptr needs the complete State type.
X11DesktopSource::~X11DesktopSource() = default;

Result<std::unique_ptr<X11DesktopSource>> X11DesktopSource::open(std::string display) {
    const SigpipeBlock quiet;
    auto state = std::make_unique<State>();
    state->display = std::move(display);
    // Connects at once, so an unreachable or unsupported display fails the opening and not the
    // first frame.
    if (auto opened = state->ensure_session(); !opened) return std::unexpected(std::move(opened.error()));
    return std::unique_ptr<X11DesktopSource>(new X11DesktopSource(std::move(state)));
}

Result<DesktopFrame> X11DesktopSource::next_frame() {
    const SigpipeBlock quiet;
    return state_->frame();
}

// Independent of frame(): it reads no events and leaves the image and its flags alone, though it
// may reconnect or drop the session. Each call costs a round trip.
Result<PointerPosition> X11DesktopSource::pointer_position() {
    const SigpipeBlock quiet;
    if (auto opened = state_->ensure_session(); !opened) return std::unexpected(std::move(opened.error()));
    auto* c = state_->session->c();
    const XcbReply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, state_->session->root), nullptr));
    if (!pointer) return std::unexpected(state_->lose_session("querying the pointer failed"));
    return PointerPosition{pointer->root_x, pointer->root_y, pointer->same_screen != 0};
}

// Counts successful reads only and carries on across reconnects.
std::uint64_t X11DesktopSource::image_reads() const { return state_->image_reads; }

}  // namespace tarnwick::platform
