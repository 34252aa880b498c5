#include "popup/connected_users_popup.h"

#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlError>
#include <QQuickWindow>
#include <QThread>
#include <QUrl>

#include "core/logging.h"
#include "core/panic.h"
#include "platform/panel_window.h"
#include "platform/toolkit_probe.h"
#include "popup/popup_controller.h"

namespace tarnwick::popup {
namespace {

auto log() { return logging::logger("tarnwick::popup"); }

constexpr const char* typeface = "Roboto Condensed";

// What the popup object and its interface thread share.
struct Bridge {
    std::mutex mutex;
    // The component while its event loop takes posted tasks: the weak handle, only ever
    // used to post to the interface thread, never to touch the component from here.
    PopupController* ui = nullptr;
    bool abandoned = false;  // `run` stopped waiting for the window
};

// Posts `task` (called with the component) to the interface thread; false when its
// event loop is gone. Qt drops a task whose component went away before it ran. The loop
// is ended with exit, not quit: quit asks the windows to close, and this one refuses.
template <typename Task>
bool post(Bridge& bridge, Task task) {
    std::lock_guard lock(bridge.mutex);
    PopupController* ui = bridge.ui;
    if (!ui) return false;
    return QMetaObject::invokeMethod(ui, [ui, task = std::move(task)] { task(*ui); }, Qt::QueuedConnection);
}

// How long the interface thread holds back the toolkit's own ending of the process when
// the display goes away.
constexpr std::chrono::seconds display_loss_grace{2};
// How long `stop` waits for the interface thread; shorter than the grace above.
constexpr std::chrono::seconds stop_limit{1};

// When the display closes its connection, the toolkit warns and then ends the whole
// process with status 1. The capture loop notices the same loss within a frame and ends
// the process its own way (status 0 and "Session changed, exiting", the service's cue to
// start a capture process in the session that is active now); the warning is the last
// moment to give it that time.
void hold_back_if_display_lost() {
    if (!qGuiApp || QThread::currentThread() != qGuiApp->thread()) return;
    if (!platform::toolkit_display_lost()) return;
    std::this_thread::sleep_for(display_loss_grace);
}

// Qt's own complaints (a missing plugin, a QML warning) go to our log.
void route_qt_message(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const auto text = message.toStdString();
    switch (type) {
    case QtDebugMsg:
    case QtInfoMsg:
        break;
    case QtWarningMsg:
        log()->warn("UI toolkit: {}", text);
        hold_back_if_display_lost();
        break;
    case QtCriticalMsg:
    case QtFatalMsg:
        log()->error("UI toolkit: {}", text);
        break;
    }
}

struct ThreadSetup {
    std::shared_ptr<Bridge> bridge;
    std::shared_ptr<capture::PopupEventChannel> events;
    boost::asio::any_io_executor loop;
    PopupController::Clock clock;
};

void run_interface(ThreadSetup setup, std::promise<Result<void>> answer);

// The thread's body; `ended` is set once the toolkit is gone from it.
void interface_thread(ThreadSetup setup, std::promise<Result<void>> answer, std::promise<void> ended) {
    run_interface(std::move(setup), std::move(answer));
    ended.set_value();
}

void run_interface(ThreadSetup setup, std::promise<Result<void>> answer) {
    if (auto startable = platform::try_toolkit_start(window_answer_limit); !startable) {
        answer.set_value(std::unexpected(std::move(startable.error())));
        return;
    }
    // The window's description is compiled into the executable; the QML engine would
    // otherwise keep compiled copies in the console user's home directory.
    if (!qEnvironmentVariableIsSet("QML_DISABLE_DISK_CACHE")) qputenv("QML_DISABLE_DISK_CACHE", "1");
    const auto previous_handler = qInstallMessageHandler(route_qt_message);
    {
        int argc = 1;
        char name[] = "tarnwick";
        char* argv[] = {name, nullptr};
        QGuiApplication application(argc, argv);
        application.setQuitOnLastWindowClosed(false);

        QString family = QString::fromLatin1(typeface);
        if (!QFontDatabase::families().contains(family)) {
            family = QGuiApplication::font().family();
            log()->warn("The typeface {} is not installed, the connected-users window uses {}", typeface,
                        family.toStdString());
        }
        PopupController controller(setup.events, setup.loop, setup.clock, family);

        // A handful of rectangles and icons: drawn in software, without a GPU context or
        // render thread to keep alive next to the encoder.
        if (QQuickWindow::graphicsApi() != QSGRendererInterface::Software) {
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        }
        auto engine = std::make_unique<QQmlApplicationEngine>();
        engine->setOutputWarningsToStandardError(false);
        // Collected while the window is built (they say why it could not be), logged after.
        QStringList problems;
        bool built = false;
        QObject::connect(engine.get(), &QQmlEngine::warnings, [&problems, &built](const QList<QQmlError>& warnings) {
            for (const auto& warning : warnings) {
                if (built) {
                    log()->warn("Connected-users window: {}", warning.toString().toStdString());
                } else {
                    problems.push_back(warning.toString());
                }
            }
        });
        engine->setInitialProperties({{QStringLiteral("popup"), QVariant::fromValue<QObject*>(&controller)}});
        engine->load(QUrl(QStringLiteral("qrc:/tarnwick/popup/ConnectedUsers.qml")));
        auto* window = engine->rootObjects().isEmpty() ? nullptr
                                                         : qobject_cast<QQuickWindow*>(engine->rootObjects().front());
        if (!window) {
            const auto why = problems.isEmpty() ? QStringLiteral("no window") : problems.join(QStringLiteral("; "));
            answer.set_value(fail("the window could not be built: " + why.toStdString()));
        } else {
            built = true;
            for (const auto& problem : problems) log()->warn("Connected-users window: {}", problem.toStdString());
            controller.attach(window);
            bool wanted = false;
            {
                std::lock_guard lock(setup.bridge->mutex);
                wanted = !setup.bridge->abandoned;
                if (wanted) setup.bridge->ui = &controller;
            }
            if (wanted) {
                answer.set_value({});
                QGuiApplication::exec();
                std::lock_guard lock(setup.bridge->mutex);
                setup.bridge->ui = nullptr;
            }
        }
        // The window goes before the component its bindings refer to.
        engine.reset();
    }
    qInstallMessageHandler(previous_handler);
}

}  // namespace

struct ConnectedUsersWindow::Impl {
    std::shared_ptr<Bridge> bridge;
    std::thread thread;
    std::future<void> ended;
    std::shared_ptr<capture::PopupEventChannel> events;
};

Result<std::unique_ptr<ConnectedUsersWindow>> ConnectedUsersWindow::run(boost::asio::any_io_executor loop,
                                                                         PopupOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->bridge = std::make_shared<Bridge>();
    impl->events = std::make_shared<capture::PopupEventChannel>(loop, capture::popup_event_capacity);
    if (!options.clock) options.clock = [] { return std::chrono::steady_clock::now(); };
    std::promise<Result<void>> promise;
    auto answer = promise.get_future();
    std::promise<void> ended;
    impl->ended = ended.get_future();
    try {
        impl->thread = std::thread(interface_thread,
                                   ThreadSetup{impl->bridge, impl->events, std::move(loop), std::move(options.clock)},
                                   std::move(promise), std::move(ended));
    } catch (const std::system_error&) {
        panic("failed to spawn thread");
    }
    if (answer.wait_for(window_answer_limit) != std::future_status::ready) {
        // Left to end on its own: told not to show anything, or to quit if it already runs.
        {
            std::lock_guard lock(impl->bridge->mutex);
            impl->bridge->abandoned = true;
        }
        post(*impl->bridge, [](PopupController&) { QCoreApplication::exit(0); });
        impl->thread.detach();
        return fail("the window did not appear within 1 second");
    }
    if (auto started = answer.get(); !started) {
        impl->thread.join();
        return std::unexpected(std::move(started.error()));
    }
    return std::unique_ptr<ConnectedUsersWindow>(new ConnectedUsersWindow(std::move(impl)));
}

ConnectedUsersWindow::ConnectedUsersWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConnectedUsersWindow::~ConnectedUsersWindow() { stop(); }

void ConnectedUsersWindow::show_sessions(std::vector<Session> sessions) {
    post(*impl_->bridge, [sessions = std::move(sessions)](PopupController& ui) { ui.set_sessions(sessions); });
}

void ConnectedUsersWindow::stop() {
    if (impl_->thread.joinable()) {
        post(*impl_->bridge, [](PopupController&) { QCoreApplication::exit(0); });
        // A thread held back by a lost display ends with the process instead; the capture
        // loop, which is on its way out too, must not wait for it.
        if (impl_->ended.wait_for(stop_limit) == std::future_status::ready) {
            impl_->thread.join();
        } else {
            log()->warn("The connected-users window did not close in time; it ends with the process");
            impl_->thread.detach();
        }
    }
    std::lock_guard lock(impl_->bridge->mutex);
    impl_->bridge->ui = nullptr;
}

std::shared_ptr<capture::PopupEventChannel> ConnectedUsersWindow::events() { return impl_->events; }

std::optional<WindowView> ConnectedUsersWindow::inspect() {
    auto promise = std::make_shared<std::promise<WindowView>>();
    auto view = promise->get_future();
    const bool posted = post(*impl_->bridge, [promise](PopupController& ui) { promise->set_value(ui.view()); });
    if (!posted || view.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    try {
        return view.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

}  // namespace tarnwick::popup
