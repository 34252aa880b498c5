/*
 * Captures the primary display into one DIB section, compares it with the previous capture, and
 * composes a second surface that adds the cursor. open_gdi_desktop_source only checks that a
 * screen DC can be had; the work is in next_frame, which resizes the surfaces if needed, blits,
 * compares, reads the shape of a new cursor and redraws the picture when something changed. The
 * frame's pixels lie in memory the source owns and later calls reuse. read_pointer_shape keeps no
 * state and turns a cursor's bitmaps into one of three layouts.
 */
#include "platform/windows/gdi_desktop_source.h"

#include <windows.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "platform/windows/win32_error.h"

namespace tarnwick::platform {
namespace {

constexpr int bytes_per_pixel = 4;

// The screen's device context, released on every path.
class ScreenDc {
public:
    ScreenDc() : dc_(::GetDC(nullptr)) {}
    // Not copyable, since two owners of one handle would release it twice.
    ScreenDc(const ScreenDc&) = delete;
    ScreenDc& operator=(const ScreenDc&) = delete;
    ~ScreenDc() {
        if (dc_) ::ReleaseDC(nullptr, dc_);
    }
    HDC get() const { return dc_; }

private:
    HDC dc_;
};

// A GDI object (bitmap) deleted with DeleteObject.
struct GdiObjectDeleter {
    void operator()(HGDIOBJ object) const {
        if (object) ::DeleteObject(object);
    }
};
using UniqueBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiObjectDeleter>;

// A top-down 32-bit DIB section selected into a memory DC of its own: pixels that GDI
// draws into and we read directly.
class DibSurface {
public:
    // An early return leaves cleanup to the destructor, which copes with a half-built surface:
    // without previous_ it just deletes the DC.
    static Result<DibSurface> make(HDC screen, int width, int height) {
        DibSurface surface;
        surface.dc_ = ::CreateCompatibleDC(screen);
        if (!surface.dc_) return fail_win32("CreateCompatibleDC failed");
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;  // top-down
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        surface.bitmap_.reset(::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
        if (!surface.bitmap_ || !bits) return fail_win32("CreateDIBSection failed");
        // SelectObject returns the bitmap the new DC came with; it is kept so that the destructor
        // can put it back.
        surface.previous_ = ::SelectObject(surface.dc_, surface.bitmap_.get());
        surface.bits_ = static_cast<std::uint8_t*>(bits);
        surface.width_ = width;
        surface.height_ = height;
        return surface;
    }

    DibSurface() = default;
    // Swapping with default members leaves `other` with a null dc_, so its destructor has nothing
    // to release.
    DibSurface(DibSurface&& other) noexcept { swap(other); }
    // The old DC and bitmap end up in `moved` and are released on return, through the destructor
    // and so in its order.
    DibSurface& operator=(DibSurface&& other) noexcept {
        DibSurface moved(std::move(other));
        swap(moved);
        return *this;
    }
    // The body runs before the members are destroyed, so the DIB is deselected and the DC gone by
    // the time bitmap_ deletes it. GDI does not delete a bitmap that is still selected into a DC.
    ~DibSurface() {
        if (dc_) {
            if (previous_) ::SelectObject(dc_, previous_);
            ::DeleteDC(dc_);
        }
    }

    HDC dc() const { return dc_; }
    std::uint8_t* bits() const { return bits_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // At 4 bytes a pixel a row is always a multiple of 4 bytes, so DIB rows have no padding: 1920
    // pixels give 7680 bytes.
    std::size_t stride() const { return static_cast<std::size_t>(width_) * bytes_per_pixel; }
    std::size_t size() const { return stride() * static_cast<std::size_t>(height_); }

private:
    void swap(DibSurface& other) noexcept {
        std::swap(dc_, other.dc_);
        std::swap(bitmap_, other.bitmap_);
        std::swap(previous_, other.previous_);
        std::swap(bits_, other.bits_);
        std::swap(width_, other.width_);
        std::swap(height_, other.height_);
    }

    HDC dc_ = nullptr;
    UniqueBitmap bitmap_;
    HGDIOBJ previous_ = nullptr;
    std::uint8_t* bits_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};

// `bitmap`'s pixels as a top-down DIB of `bits_per_pixel` (32 or 1), rows padded to 4 bytes.
std::optional<std::vector<std::uint8_t>> dib_bits(HDC dc, HBITMAP bitmap, int width, int height, WORD bits_per_pixel) {
    // GetDIBits writes a two-entry colour table behind the header for a 1-bit DIB, and a plain
    // BITMAPINFO has room for one entry only.
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colours[2];
    } info{};
    info.header.biSize = sizeof info.header;
    info.header.biWidth = width;
    info.header.biHeight = -height;
    info.header.biPlanes = 1;
    info.header.biBitCount = bits_per_pixel;
    info.header.biCompression = BI_RGB;
    // Bits rounded up to whole 32-bit words: at 1 bit a pixel, a width of 32 gives 63 / 32 = 1
    // word, or 4 bytes, and a width of 33 gives 2 words, or 8 bytes.
    const std::size_t pitch = ((static_cast<std::size_t>(width) * bits_per_pixel + 31) / 32) * 4;
    std::vector<std::uint8_t> bits(pitch * static_cast<std::size_t>(height));
    // The result is the number of rows copied, so a partial read counts as a failure too.
    if (::GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), bits.data(), reinterpret_cast<BITMAPINFO*>(&info),
                    DIB_RGB_COLORS) != height) {
        return std::nullopt;
    }
    return bits;
}

}  // namespace

std::optional<PointerShape> read_pointer_shape(HCURSOR cursor) {
    const ScreenDc screen;
    const HDC dc = screen.get();
    if (!dc) return std::nullopt;
    ICONINFO icon{};
    if (!::GetIconInfo(cursor, &icon)) return std::nullopt;
    // GetIconInfo creates both bitmaps for the caller to delete. They are wrapped before the next
    // return can leak them; `colour` stays null for a monochrome cursor.
    const UniqueBitmap mask(icon.hbmMask);
    const UniqueBitmap colour(icon.hbmColor);
    BITMAP mask_info{};
    if (!mask || ::GetObjectW(mask.get(), sizeof mask_info, &mask_info) == 0) return std::nullopt;
    PointerShape shape;
    shape.hotspot_x = static_cast<std::int32_t>(icon.xHotspot);
    shape.hotspot_y = static_cast<std::int32_t>(icon.yHotspot);
    const int width = mask_info.bmWidth;
    if (!colour) {
        auto bits = dib_bits(dc, mask.get(), width, mask_info.bmHeight, 1);
        if (!bits) return std::nullopt;
        shape.type = PointerShape::Type::monochrome;
        shape.width = static_cast<std::uint32_t>(width);
        // The mask bitmap holds both masks, so this height is twice the cursor's: a 32x32 cursor
        // gives height 64, pitch 4 and 256 bytes.
        shape.height = static_cast<std::uint32_t>(mask_info.bmHeight);
        shape.pitch = static_cast<std::uint32_t>(bits->size() / static_cast<std::size_t>(mask_info.bmHeight));
        shape.bytes = std::move(*bits);
        return shape;
    }
    BITMAP colour_info{};
    if (::GetObjectW(colour.get(), sizeof colour_info, &colour_info) == 0) return std::nullopt;
    const int height = colour_info.bmHeight;
    auto pixels = dib_bits(dc, colour.get(), width, height, 32);
    if (!pixels) return std::nullopt;
    shape.width = static_cast<std::uint32_t>(width);
    shape.height = static_cast<std::uint32_t>(height);
    shape.pitch = static_cast<std::uint32_t>(width) * bytes_per_pixel;
    bool has_alpha = false;
    // Byte 3 of each pixel is its alpha. One non-zero value is enough to take the image as having
    // alpha; if all are zero, the AND mask decides instead.
    for (std::size_t i = 3; i < pixels->size(); i += 4) has_alpha = has_alpha || (*pixels)[i] != 0;
    if (has_alpha) {
        shape.type = PointerShape::Type::color;
    } else {
        // The AND mask's bit set: combine the colour with the screen by exclusive or.
        auto and_mask = dib_bits(dc, mask.get(), width, height, 1);
        if (!and_mask) return std::nullopt;
        const std::size_t mask_pitch = and_mask->size() / static_cast<std::size_t>(height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // The leftmost pixel is the highest bit of its byte: x = 10 is in byte 1 of the
                // row, shifted right by 7 - 2 = 5. The result goes into the pixel's alpha byte,
                // which was zero throughout.
                const bool set = ((*and_mask)[static_cast<std::size_t>(y) * mask_pitch + static_cast<std::size_t>(x) / 8] >>
                                  (7 - x % 8)) & 1;
                (*pixels)[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4 + 3] =
                    set ? 0xFF : 0;
            }
        }
        shape.type = PointerShape::Type::masked_color;
    }
    shape.bytes = std::move(*pixels);
    return shape;
}

namespace {

// screen_, last_screen_ and picture_ have the same size and are replaced together. screen_ never
// has the pointer drawn into it, so a moving pointer does not show up as changed rows; it is
// tracked through drawn_ instead.
class GdiDesktopSource final : public DesktopSource {
public:
    Result<DesktopFrame> next_frame() override {
        const int width = ::GetSystemMetrics(SM_CXSCREEN);
        const int height = ::GetSystemMetrics(SM_CYSCREEN);
        if (width <= 0 || height <= 0) return fail("The primary display has no size");
        // The screen DC is taken per frame: one kept across a switch of the input desktop
        // would go on reading the old one.
        const ScreenDc screen;
        if (!screen.get()) return fail_win32("GetDC of the screen failed");
        bool changed = false;
        // Also true on the first call, when the surfaces are still 0 by 0. Both new surfaces are
        // made before either is stored, so a failure leaves the old set intact and the next call
        // tries again.
        if (width != screen_.width() || height != screen_.height()) {
            auto made_screen = DibSurface::make(screen.get(), width, height);
            if (!made_screen) return std::unexpected(std::move(made_screen.error()));
            auto made_picture = DibSurface::make(screen.get(), width, height);
            if (!made_picture) return std::unexpected(std::move(made_picture.error()));
            screen_ = std::move(*made_screen);
            picture_ = std::move(*made_picture);
            last_screen_.assign(screen_.size(), 0);
            // Set here because a wholly black capture could match the zeroed last_screen_ and pass
            // for unchanged, though picture_ is new and still has to be filled.
            changed = true;
        }
        // CAPTUREBLT includes layered windows. GDI may batch the call, hence the GdiFlush below
        // before the pixels are read through bits().
        if (!::BitBlt(screen_.dc(), 0, 0, width, height, screen.get(), 0, 0, SRCCOPY | CAPTUREBLT)) {
            return fail_win32("BitBlt of the screen failed");
        }
        ::GdiFlush();
        // Rows compared and only the changed ones kept: a still screen costs one pass of
        // comparison and no copy.
        const std::size_t stride = screen_.stride();
        for (int row = 0; row < height; ++row) {
            const std::size_t offset = static_cast<std::size_t>(row) * stride;
            if (std::memcmp(screen_.bits() + offset, last_screen_.data() + offset, stride) != 0) {
                std::memcpy(last_screen_.data() + offset, screen_.bits() + offset, stride);
                changed = true;
            }
        }

        DesktopFrame frame;
        CURSORINFO cursor{};
        cursor.cbSize = sizeof cursor;
        const bool showing = ::GetCursorInfo(&cursor) && (cursor.flags & CURSOR_SHOWING) != 0 && cursor.hCursor != nullptr;
        // The shape is read and sent only when the cursor handle changes. shape_cursor_ is set
        // before the read, so a cursor that cannot be read is tried and logged once, not every
        // frame. Hiding the pointer does not reset it: the same cursor coming back sends no new
        // shape.
        if (showing && cursor.hCursor != shape_cursor_) {
            shape_cursor_ = cursor.hCursor;
            if (auto shape = read_pointer_shape(cursor.hCursor)) {
                hotspot_ = POINT{shape->hotspot_x, shape->hotspot_y};
                frame.pointer_shape = std::move(*shape);
            } else {
                // Drawn still, at its position: only the viewers' own copy of it is missing.
                hotspot_ = POINT{0, 0};
                logging::logger("tarnwick::capture")->warn("{}", win32_error_message("Failed to read the pointer's shape"));
            }
        }
        // A hidden pointer has a null cursor and a zero position, so its movements while hidden do
        // not count as changes.
        const DrawnPointer drawn{showing ? cursor.hCursor : nullptr, showing ? cursor.ptScreenPos : POINT{}};
        changed = changed || drawn != drawn_;
        if (changed) {
            // Copying the whole screen again also erases the pointer drawn at its previous place.
            std::memcpy(picture_.bits(), screen_.bits(), screen_.size());
            if (drawn.cursor) {
                ::DrawIconEx(picture_.dc(), drawn.position.x - hotspot_.x, drawn.position.y - hotspot_.y, drawn.cursor, 0,
                             0, 0, nullptr, DI_NORMAL);
                ::GdiFlush();
            }
            drawn_ = drawn;
        }
        // The span points into picture_, which a later call may overwrite or, after a size change,
        // free. When nothing changed it still shows the last composed picture.
        frame.image = DesktopImage{std::span<const std::uint8_t>(picture_.bits(), picture_.size()), width, height,
                                   static_cast<int>(stride)};
        frame.updated = changed;
        return frame;
    }

    // Asks the system afresh and touches none of the frame state, so calling it between frames
    // does not affect change detection.
    Result<PointerPosition> pointer_position() override {
        CURSORINFO cursor{};
        cursor.cbSize = sizeof cursor;
        if (!::GetCursorInfo(&cursor)) return fail_win32("Failed to get cursor");
        return PointerPosition{cursor.ptScreenPos.x, cursor.ptScreenPos.y, (cursor.flags & CURSOR_SHOWING) != 0};
    }

private:
    struct DrawnPointer {
        HCURSOR cursor = nullptr;  // none when hidden
        POINT position{};
        // POINT has no comparison of its own; next_frame's != is derived from this operator.
        friend bool operator==(const DrawnPointer& a, const DrawnPointer& b) {
            return a.cursor == b.cursor && a.position.x == b.position.x && a.position.y == b.position.y;
        }
    };

    // What BitBlt gave, what it gave last (to compare with), and that with the pointer.
    DibSurface screen_;
    std::vector<std::uint8_t> last_screen_;
    DibSurface picture_;
    // The cursor whose shape was last asked for, which may differ from drawn_.cursor while the
    // pointer is hidden.
    HCURSOR shape_cursor_ = nullptr;
    POINT hotspot_{};
    // The pointer as picture_ shows it now.
    DrawnPointer drawn_;
};

}  // namespace

Result<std::unique_ptr<DesktopSource>> open_gdi_desktop_source() {
    // Held only for the check and released on return; next_frame takes its own.
    const ScreenDc screen;
    if (!screen.get()) return fail_win32("GetDC of the screen failed");
    return std::make_unique<GdiDesktopSource>();
}

}  // namespace tarnwick::platform
