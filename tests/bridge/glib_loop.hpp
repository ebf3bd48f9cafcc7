// A GLib main loop on a thread of its own, with its own context as that thread's default, so
// that a SoupServer made on it is served there.
#pragma once

#include <glib.h>

#include <functional>
#include <future>
#include <thread>

namespace tolvane::testing {

class GlibLoop {
public:
    GlibLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        std::promise<void> running;
        auto started = running.get_future();
        thread_ = std::thread([this, &running] {
            g_main_context_push_thread_default(context_);
            running.set_value();
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        started.wait();
    }

    ~GlibLoop() {
        run([this] { g_main_loop_quit(loop_); });
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    GlibLoop(const GlibLoop&) = delete;
    GlibLoop& operator=(const GlibLoop&) = delete;

    // Runs `fn` on the loop's thread and waits for it.
    template <class F>
    auto run(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        std::packaged_task<R()> task(std::move(fn));
        auto result = task.get_future();
        g_main_context_invoke(
            context_,
            [](gpointer data) -> gboolean {
                (*static_cast<std::packaged_task<R()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            &task);
        return result.get();
    }

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace tolvane::testing
