/*
 * Runs the connected-users window from the interface thread: first placement, dragging,
 * minimising, sliding and the close requests of its rows. A window has to be attached first, since
 * without one the operations return early. One timer shows the window on its first tick and
 * afterwards watches the screen size; a second one ticks only during a slide. Positions are worked
 * out in the display's pixels by the placement functions and reach Qt through move_to. Close
 * requests leave by the event channel.
 */
#include "popup/popup_controller.h"

#include <cmath>
#include <utility>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QStyleHints>
#include <QThread>
#include <QVariantMap>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/logging.h"
#include "platform/panel_window.h"

namespace tarnwick::popup {
namespace {

auto log() { return logging::logger("tarnwick::popup"); }

// Waits for room in a full queue on the capture loop's side, never on this thread.
boost::asio::awaitable<void> deliver(std::shared_ptr<capture::PopupEventChannel> events, capture::PopupEvent event) {
    // Both parameters are held by value in the coroutine, so the channel and the event live
    // through the wait even though close_session has long returned.
    co_await events->send(event);
}

}  // namespace

PopupController::PopupController(std::shared_ptr<capture::PopupEventChannel> events,
                                 boost::asio::any_io_executor loop, Clock clock, QString font_family)
    : events_(std::move(events)), loop_(std::move(loop)), clock_(std::move(clock)),
      font_family_(std::move(font_family)) {
    // Zero applies to the first tick only, which then switches to placement_period.
    placement_.setInterval(0);
    connect(&placement_, &QTimer::timeout, this, &PopupController::placement_tick);
    animation_timer_.setInterval(animation_step);
    // Precise timers keep millisecond accuracy, which a 16 ms step needs to look even.
    animation_timer_.setTimerType(Qt::PreciseTimer);
    connect(&animation_timer_, &QTimer::timeout, this, &PopupController::animation_tick);
}

void PopupController::attach(QQuickWindow* window) {
    // A plain pointer that nothing in this class deletes, so the window must stay alive for as
    // long as the controller uses it.
    window_ = window;
    window_->installEventFilter(this);
    // More rows make the window taller: it must not grow past the bottom of the screen.
    connect(window_, &QWindow::heightChanged, this, &PopupController::keep_on_screen);
    placement_.start();
}

// False before attach as well as on another thread, so one check covers both. monitor, window_box
// and move_to use window_ unchecked and rely on their callers having made this test.
bool PopupController::on_interface_thread() const { return window_ && QThread::currentThread() == thread(); }

// The toolkit places windows in device-independent pixels; this component thinks in
// the display's pixels. A screen keeps its origin, its extent scales.
Box PopupController::monitor() const {
    const QScreen* screen = window_->screen();
    if (!screen) return {};
    const QRect geometry = screen->geometry();
    const double ratio = window_->devicePixelRatio();
    // At ratio 1.5 a screen of 1280 by 720 units becomes 1920 by 1080 pixels.
    return {geometry.x(), geometry.y(), static_cast<int>(std::lround(geometry.width() * ratio)),
            static_cast<int>(std::lround(geometry.height() * ratio))};
}

// Only the distance from the screen's origin is scaled, not the whole coordinate. With the origin
// at 1920 and ratio 1.5, a window at x 2120 is 200 units in, which gives 1920 + 300 = 2220.
Box PopupController::window_box() const {
    const QScreen* screen = window_->screen();
    const QPoint origin = screen ? screen->geometry().topLeft() : QPoint();
    const double ratio = window_->devicePixelRatio();
    const QRect geometry = window_->geometry();
    return {origin.x() + static_cast<int>(std::lround((geometry.x() - origin.x()) * ratio)),
            origin.y() + static_cast<int>(std::lround((geometry.y() - origin.y()) * ratio)),
            static_cast<int>(std::lround(geometry.width() * ratio)),
            static_cast<int>(std::lround(geometry.height() * ratio))};
}

// The inverse of window_box: on the same screen, native x 2220 is 300 pixels in, 300 / 1.5 = 200,
// so Qt gets 2120. Both must use the same origin and ratio, or reading a position and writing it
// back would shift the window.
void PopupController::move_to(Point native) {
    const QScreen* screen = window_->screen();
    const QPoint origin = screen ? screen->geometry().topLeft() : QPoint();
    const double ratio = window_->devicePixelRatio();
    window_->setPosition(origin.x() + static_cast<int>(std::lround((native.x - origin.x()) / ratio)),
                         origin.y() + static_cast<int>(std::lround((native.y - origin.y()) / ratio)));
}

void PopupController::placement_tick() {
    if (!on_interface_thread()) return;
    const Box screen = monitor();
    if (minimized_ && (screen.width != monitor_width_ || screen.height != monitor_height_)) {
        // The screen changed size under a minimised window: back to its new right edge.
        animate_window_to(minimised_position(screen, window_box().y), slide_duration);
    }
    // Recorded on every tick, minimised or not, so a change that happens while the window is open
    // is not taken for a new one after it is minimised.
    monitor_width_ = screen.width;
    monitor_height_ = screen.height;
    if (!first_tick_) return;
    first_tick_ = false;
    placement_.setInterval(placement_period);
    // The hint must be on the window before it is first mapped.
    window_->create();
    // winId needs the native window that create has just made. A failure is only logged, and the
    // window still appears.
    if (auto hinted = platform::keep_off_taskbar(window_->winId()); !hinted) {
        log()->warn("Failed to keep the connected-users window off the taskbar: {}", hinted.error().to_string());
    }
    // Positioned before it is shown, so that it does not appear elsewhere first and then jump.
    move_to(start_position(window_box(), screen));
    window_->show();
}

void PopupController::minimize_clicked() {
    if (!on_interface_thread()) return;
    // Flips the flag and keeps the old value, which decides the direction of the slide.
    const bool was_minimised = std::exchange(minimized_, !minimized_);
    emit minimizedChanged();
    if (!was_minimised) {
        const Box window = window_box();
        // The place to return to is taken before the slide starts moving the window.
        saved_ = {window.x, window.y};
        animate_window_to(minimised_position(monitor(), saved_.y), slide_duration);
    } else {
        animate_window_to(saved_, slide_duration);
    }
}

void PopupController::move_window(double dx, double dy) {
    if (!on_interface_thread()) return;
    move_to(drag_target(window_box(), monitor(), minimized_, dx, dy));
}

void PopupController::keep_on_screen() {
    // Before the first tick the window has no chosen place to correct, and during a slide a
    // correction would compete with the animation's own moves.
    if (!on_interface_thread() || first_tick_ || animation_timer_.isActive()) return;
    const Box window = window_box();
    if (const Point kept = kept_on_screen(window, monitor()); kept != Point{window.x, window.y}) move_to(kept);
}

void PopupController::animate_window_to(Point target, std::chrono::milliseconds duration) {
    if (!on_interface_thread()) return;
    // A new slide takes over from the one under way, from wherever the window is now.
    const Box window = window_box();
    // The start is the current position and the time comes from the injected clock, so
    // animation_tick can work out each position without remembering the previous one.
    animation_ = Animation{clock_(), {window.x, window.y}, target, duration};
    animation_timer_.start();
}

void PopupController::animation_tick() {
    if (!on_interface_thread()) return;
    // Progress follows elapsed time, not the number of ticks: 250 ms into a 500 ms slide it is
    // 0.5, however many ticks were late or lost.
    const double t = animation_progress(clock_() - animation_.start_time, animation_.duration);
    move_to(animation_point(animation_.start, animation_.target, t));
    // Checked after the move, so the last step at progress 1 is still applied. Stopping the timer
    // also lets keep_on_screen act again.
    if (t >= 1.0) animation_timer_.stop();
}

void PopupController::close_session(int row) {
    // The row comes from the interface as a plain int, so the negative case is excluded before the
    // cast to an unsigned type.
    if (!on_interface_thread() || row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return;
    capture::PopupEvent event{rows_[static_cast<std::size_t>(row)].id};
    // A closed queue (the capture loop is gone) drops the request.
    if (events_->try_send(event) || !events_->is_open()) return;
    // Reached only when the channel is open but did not take the event at once; the wait then
    // moves to the capture loop's executor.
    boost::asio::co_spawn(loop_, deliver(events_, event), boost::asio::detached);
}

void PopupController::set_sessions(const std::vector<Session>& sessions) {
    if (!on_interface_thread()) return;
    // rows_ and rows_model_ are built in the same order, because close_session uses the index of a
    // shown row to find the id in rows_. Both are replaced before the signal, whose listeners read
    // the new model.
    rows_ = sessions;
    QVariantList model;
    for (const auto& session : rows_) {
        model.push_back(QVariantMap{{QStringLiteral("username"), QString::fromStdString(session.username)}});
    }
    rows_model_ = std::move(model);
    emit sessionsChanged();
}

bool PopupController::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_) return false;
    // Dragging the title bar, followed through the pointer's place on the screen: the
    // window moves under the pointer, so its own coordinates would chase themselves.
    // The minimise control belongs to the title bar too (a minimised window shows little
    // else), but there a drag starts only once the pointer has clearly moved.
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const auto inside = [&](const QQuickItem* it) {
            return it && it->contains(it->mapFromScene(mouse->scenePosition()));
        };
        // Each press starts afresh; a press with another button or outside the title bar leaves
        // none, so later moves are ignored.
        press_ = Press::none;
        if (mouse->button() == Qt::LeftButton && inside(item("titleBar"))) {
            // The minimise control is looked for only inside the title bar, and it wins where the
            // two overlap.
            press_ = inside(item("minimiseButton")) ? Press::minimise_control : Press::title_bar;
        }
        dragged_ = false;
        drag_last_ = mouse->globalPosition();
        break;
    }
    case QEvent::MouseMove: {
        if (press_ == Press::none) break;
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const QPointF moved = mouse->globalPosition() - drag_last_;
        // While the distance is too short drag_last_ stays at the press, so small moves add up.
        // With a start distance of 10, an offset of (4, 3) is held back, and (8, 3), whose sum is
        // 11, begins the drag with the full offset.
        if (!dragged_ && press_ == Press::minimise_control &&
            moved.manhattanLength() < QGuiApplication::styleHints()->startDragDistance()) {
            break;
        }
        dragged_ = true;
        drag_last_ = mouse->globalPosition();
        // Mouse positions are in Qt's units and move_window expects display pixels: (8, 3) at
        // ratio 1.5 becomes (12, 4.5).
        const QPointF delta = moved * window_->devicePixelRatio();
        move_window(delta.x(), delta.y());
        break;
    }
    case QEvent::MouseButtonRelease:
        // dragged_ is left alone here, so it can still be read after the release, until the next
        // press.
        press_ = Press::none;
        break;
    default:
        break;
    }
    // The filter only observes: returning false lets the events go on to the items in the window.
    return false;
}

// Looks the item up by its objectName, so the names used here must match those in the interface's
// markup. The result is null when nothing matches.
QQuickItem* PopupController::item(const char* name) const {
    return window_ ? window_->findChild<QQuickItem*>(QString::fromLatin1(name)) : nullptr;
}

Box PopupController::native_box(const QQuickItem* it) const {
    if (!it) return {};
    const QPointF top_left = it->mapToGlobal(QPointF(0, 0));
    const QScreen* screen = window_->screen();
    const QPoint origin = screen ? screen->geometry().topLeft() : QPoint();
    const double ratio = window_->devicePixelRatio();
    return {origin.x() + static_cast<int>(std::lround((top_left.x() - origin.x()) * ratio)),
            origin.y() + static_cast<int>(std::lround((top_left.y() - origin.y()) * ratio)),
            static_cast<int>(std::lround(it->width() * ratio)), static_cast<int>(std::lround(it->height() * ratio))};
}

WindowView PopupController::view() const {
    WindowView view;
    if (!window_) return view;
    // Asking for winId creates the native window if it does not exist yet.
    view.native_window = static_cast<std::uintptr_t>(window_->winId());
    view.window = window_box();
    view.title_bar = native_box(item("titleBar"));
    view.minimise = native_box(item("minimiseButton"));
    view.minimised = minimized_;
    view.font_family = font_family_.toStdString();
    view.device_pixel_ratio = window_->devicePixelRatio();
    QObject* repeater = item("rowRepeater");
    const int count = repeater ? repeater->property("count").toInt() : 0;
    for (int i = 0; i < count; ++i) {
        QQuickItem* row = nullptr;
        // The repeater is reached by property and method name, since its C++ class is not part of
        // Qt's public interface.
        QMetaObject::invokeMethod(repeater, "itemAt", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, i));
        // A row that has not been created is left out, so view.rows can be shorter than count.
        if (!row) continue;
        const auto* name = row->findChild<QQuickItem*>(QStringLiteral("userName"));
        WindowView::Row shown;
        if (name) {
            shown.username = name->property("text").toString().toStdString();
            shown.elided = name->property("truncated").toBool();
        }
        shown.close = native_box(row->findChild<QQuickItem*>(QStringLiteral("closeButton")));
        view.rows.push_back(std::move(shown));
    }
    return view;
}

}  // namespace tarnwick::popup
