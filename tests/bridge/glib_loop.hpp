// A GLib main loop on a thread of its own, with its own context as that thread's default, so
// that a SoupServer made on it is served there.
#pragma once

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <thread>

namespace tolvane::testing {

class GlibLoop {
public:
    GlibLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
        // Counts the loop's turns: each one asks every source, this one too, whether it is ready.
        static GSourceFuncs counting = {
            [](GSource* source, gint* timeout) -> gboolean {
                reinterpret_cast<Counter*>(source)->turns->fetch_add(1);
                *timeout = -1;
                return FALSE;
            },
            nullptr, nullptr, nullptr, nullptr, nullptr};
        auto* counter = reinterpret_cast<Counter*>(g_source_new(&counting, sizeof(Counter)));
        counter->turns = &turns_;
        g_source_attach(&counter->source, context_);
        g_source_unref(&counter->source);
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

    // How many times the loop has gone round.
    std::uint64_t turns() const { return turns_.load(); }

    // The sources attached to the loop and not destroyed (those of this call included).
    std::size_t live_sources() {
        return run([this] {
            GSource* probe = g_idle_source_new();
            const guint last = g_source_attach(probe, context_);
            std::size_t live = 0;
            for (guint id = 1; id < last; ++id)
                if (g_main_context_find_source_by_id(context_, id)) ++live;
            g_source_destroy(probe);
            g_source_unref(probe);
            return live;
        });
    }

private:
    struct Counter {
        GSource source;
        std::atomic<std::uint64_t>* turns;
    };

    std::atomic<std::uint64_t> turns_{0};
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace tolvane::testing
