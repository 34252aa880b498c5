#include "webrtc/glib_loop.h"

#include <memory>

namespace tarnwick::webrtc {
namespace {

using Work = std::function<void()>;

gboolean run_once(gpointer data) {
    (*static_cast<Work*>(data))();
    return G_SOURCE_REMOVE;
}

void free_work(gpointer data) { std::unique_ptr<Work>(static_cast<Work*>(data)); }

}  // namespace

GlibLoop::GlibLoop() : core_(std::make_shared<Core>()) {
    thread_ = std::thread([core = core_] {
        g_main_context_push_thread_default(core->context.get());
        g_main_loop_run(core->loop.get());
        g_main_context_pop_thread_default(core->context.get());
    });
}

GlibLoop::~GlibLoop() {
    // Quit from inside the loop, so that a quit before the loop began running counts.
    invoke([core = core_.get()] { g_main_loop_quit(core->loop.get()); });
    if (on_loop_thread()) {
        // Released by work running on the loop: the loop ends once that work returns,
        // and the thread keeps what it needs until then.
        thread_.detach();
    } else {
        thread_.join();
    }
    // Work still queued is freed with the context, without running.
}

void GlibLoop::invoke(std::function<void()> work) {
    g_main_context_invoke_full(core_->context.get(), G_PRIORITY_DEFAULT, run_once,
                               std::make_unique<Work>(std::move(work)).release(), free_work);
}

SourcePtr GlibLoop::schedule(unsigned delay_ms, std::function<void()> work) {
    SourcePtr source(g_timeout_source_new(delay_ms));
    g_source_set_callback(source.get(), run_once, std::make_unique<Work>(std::move(work)).release(), free_work);
    g_source_attach(source.get(), core_->context.get());
    return source;
}

void GlibLoop::poll(unsigned interval_ms, std::function<bool()> step) {
    using Step = std::function<bool()>;
    // Owned by the context from here on; it goes when the step is done.
    GSource* source = g_timeout_source_new(interval_ms);
    g_source_set_callback(
        source, [](gpointer data) -> gboolean { return (*static_cast<Step*>(data))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE; },
        std::make_unique<Step>(std::move(step)).release(),
        [](gpointer data) { std::unique_ptr<Step>(static_cast<Step*>(data)); });
    g_source_attach(source, core_->context.get());
    g_source_unref(source);
}

void GlibLoop::attach(GSource* source) { g_source_attach(source, core_->context.get()); }

bool GlibLoop::on_loop_thread() const { return g_main_context_is_owner(core_->context.get()); }

}  // namespace tarnwick::webrtc
