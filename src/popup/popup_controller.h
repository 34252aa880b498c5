#pragma once

// The window component's logic on the interface thread: rows, placement, minimising,
// dragging and the slide animation. Private to the popup; brings in Qt.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QPointF>
#include <QString>
#include <QTimer>
#include <QVariantList>

#include <boost/asio/any_io_executor.hpp>

#include "capture/capture_loop_ports.h"
#include "popup/connected_users_popup.h"
#include "popup/placement.h"

class QQuickItem;
class QQuickWindow;

namespace tarnwick::popup {

class PopupController final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList sessions READ sessions NOTIFY sessionsChanged)
    Q_PROPERTY(bool minimized READ minimized NOTIFY minimizedChanged)
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
    // Whether the last press on the title bar moved the window.
    Q_PROPERTY(bool dragged READ dragged)

public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    PopupController(std::shared_ptr<capture::PopupEventChannel> events, boost::asio::any_io_executor loop,
                    Clock clock, QString font_family);

    // Takes charge of the window and starts the placement timer, whose first tick runs
    // as soon as the event loop does.
    void attach(QQuickWindow* window);

    void set_sessions(const std::vector<Session>& sessions);
    WindowView view() const;

    QVariantList sessions() const { return rows_model_; }
    bool minimized() const { return minimized_; }
    QString fontFamily() const { return font_family_; }
    bool dragged() const { return dragged_; }

    Q_INVOKABLE void minimize_clicked();
    // `row` is the row's place in the list shown.
    Q_INVOKABLE void close_session(int row);
    void move_window(double dx, double dy);
    void animate_window_to(Point target, std::chrono::milliseconds duration);

signals:
    void sessionsChanged();
    void minimizedChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool on_interface_thread() const;
    void placement_tick();
    void animation_tick();
    void keep_on_screen();
    Box monitor() const;
    Box window_box() const;
    void move_to(Point native);
    Box native_box(const QQuickItem* item) const;
    QQuickItem* item(const char* name) const;

    std::shared_ptr<capture::PopupEventChannel> events_;
    boost::asio::any_io_executor loop_;
    Clock clock_;
    QString font_family_;
    QQuickWindow* window_ = nullptr;

    std::vector<Session> rows_;
    QVariantList rows_model_;
    bool minimized_ = false;
    int monitor_width_ = 0;
    int monitor_height_ = 0;
    Point saved_;
    bool first_tick_ = true;
    QTimer placement_;

    struct Animation {
        std::chrono::steady_clock::time_point start_time;
        Point start;
        Point target;
        std::chrono::milliseconds duration{};
    };
    Animation animation_;
    QTimer animation_timer_;

    enum class Press { none, title_bar, minimise_control };
    Press press_ = Press::none;
    bool dragged_ = false;
    QPointF drag_last_;
};

}  // namespace tarnwick::popup
