// Preloaded into a benchmark subject (LD_PRELOAD): appends a line for each address that the
// program asks a web view to load and for each finished load of any of its web views, as the
// engine signals it, to the file that TOLVANE_BENCH_PROBE names:
//
//   ask <ns on the monotonic clock> <address>
//   load <ns on the monotonic clock> <address>
//
// It links nothing but the C library, so the wrappers a subject is started through pay nothing
// for it, and it takes itself out of the environment so that the engine's own processes do not
// load it. The signal is hooked when the program first asks a web view to load an address.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using GType = unsigned long;
struct GValue {
    GType type;
    union {
        int v_int;
        void* v_pointer;
        long v_long;
    } data[2];
};
using EmissionHook = int (*)(void* hint, unsigned n_values, const GValue* values, void* data);

constexpr int kLoadFinished = 3;  // WEBKIT_LOAD_FINISHED

char log_path[4096];

template <class F>
F lookup(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

void note(const char* what, const char* uri) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[8192];
    const int n = std::snprintf(line, sizeof line, "%s %lld %s\n", what,
                                static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec, uri ? uri : "");
    const int fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (write(fd, line, static_cast<size_t>(n)) < 0) {
        }
        close(fd);
    }
}

int on_load_changed(void*, unsigned n_values, const GValue* values, void*) {
    if (n_values < 2 || values[1].data[0].v_long != kLoadFinished) return 1;
    static auto get_uri = lookup<const char* (*)(void*)>("webkit_web_view_get_uri");
    note("load", get_uri ? get_uri(values[0].data[0].v_pointer) : nullptr);
    return 1;  // stay hooked
}

void hook() {
    static bool hooked = false;
    if (hooked || !log_path[0]) return;
    hooked = true;
    auto view_type = lookup<GType (*)()>("webkit_web_view_get_type");
    auto signal_lookup = lookup<unsigned (*)(const char*, GType)>("g_signal_lookup");
    auto add_hook = lookup<unsigned long (*)(unsigned, unsigned, EmissionHook, void*, void (*)(void*))>(
        "g_signal_add_emission_hook");
    if (!view_type || !signal_lookup || !add_hook) return;
    if (unsigned id = signal_lookup("load-changed", view_type())) add_hook(id, 0, on_load_changed, nullptr, nullptr);
}

__attribute__((constructor)) void start() {
    // Only the subject itself: the wrappers it is started through are left alone.
    if (!dlsym(RTLD_DEFAULT, "webkit_web_view_new")) return;
    if (const char* path = std::getenv("TOLVANE_BENCH_PROBE")) std::snprintf(log_path, sizeof log_path, "%s", path);
    unsetenv("LD_PRELOAD");
    unsetenv("TOLVANE_BENCH_PROBE");
}

}  // namespace

extern "C" void webkit_web_view_load_uri(void* view, const char* uri) {
    static auto real = reinterpret_cast<void (*)(void*, const char*)>(dlsym(RTLD_NEXT, "webkit_web_view_load_uri"));
    hook();
    if (log_path[0]) note("ask", uri);
    real(view, uri);
}
