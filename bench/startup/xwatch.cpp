// What a user sees of a benchmark subject, from the X server's side: starts the subject, watches
// its top-level windows with the DAMAGE extension, and after each burst of damage reads the
// window's pixels. One line on standard output per fact, each with the time on the monotonic
// clock in nanoseconds:
//
//   launch <ns> <pid>                      the subject was started (just before fork)
//   map <ns> <window> <width> <height>     a top-level window was mapped
//   paint <ns> <window> <hash> <colours>   the window's pixels after the damage reported at <ns>;
//                                          <colours> is 1 for a picture of one colour, else 2
//   click <ns> <x> <y>                     the pointer button was pressed at x, y (screen)
//   exit <ns> <status>                     the subject ended
//
// Commands on standard input: "click X Y" and "quit" (ends the subject's process group).
//
//   xwatch -- command [arguments...]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The server stamps events with its own millisecond clock, which is the monotonic clock on Linux;
// that time is when the damage happened, not when this client got round to reading it.
std::int64_t server_time_ns(Time stamp) {
    const std::int64_t now = now_ns();
    const auto now_ms = static_cast<std::uint32_t>(now / 1'000'000);
    const std::uint32_t behind = now_ms - static_cast<std::uint32_t>(stamp);
    if (behind > 10'000) return now;  // not the same clock: fall back to the time of reading
    return now - std::int64_t{behind} * 1'000'000;
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }  // a window may go while it is read

struct Watched {
    Damage damage = 0;
    bool dirty = false;
    std::int64_t damaged_at = 0;
};

pid_t child = -1;

void report_paint(Display* dpy, Window window, std::int64_t at) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy, window, &attrs) || attrs.map_state != IsViewable) return;
    XImage* image = XGetImage(dpy, window, 0, 0, static_cast<unsigned>(attrs.width),
                              static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
    if (!image) return;
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over the pixels, row by row
    bool one_colour = true;
    const unsigned long first = XGetPixel(image, 0, 0);
    const int row_bytes = image->width * image->bits_per_pixel / 8;
    for (int y = 0; y < image->height; ++y) {
        const auto* row = reinterpret_cast<const unsigned char*>(image->data + y * image->bytes_per_line);
        for (int i = 0; i < row_bytes; ++i) hash = (hash ^ row[i]) * 1099511628211ull;
        if (one_colour && image->bits_per_pixel == 32) {
            const auto* px = reinterpret_cast<const std::uint32_t*>(row);
            for (int x = 0; x < image->width; ++x)
                if ((px[x] & 0xffffff) != (first & 0xffffff)) {
                    one_colour = false;
                    break;
                }
        }
    }
    XDestroyImage(image);
    std::printf("paint %lld %lu %016llx %d\n", static_cast<long long>(at), window,
                static_cast<unsigned long long>(hash), one_colour ? 1 : 2);
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    if (first >= argc) {
        std::fprintf(stderr, "usage: %s -- command [arguments...]\n", argv[0]);
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "xwatch: cannot open the display\n");
        return 2;
    }
    int damage_event = 0, damage_error = 0, xtest_event = 0, xtest_error = 0, major = 0, minor = 0;
    if (!XDamageQueryExtension(dpy, &damage_event, &damage_error) ||
        !XTestQueryExtension(dpy, &xtest_event, &xtest_error, &major, &minor)) {
        std::fprintf(stderr, "xwatch: the X server lacks DAMAGE or XTEST\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);
    const Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XSync(dpy, False);

    const std::int64_t launched = now_ns();
    child = fork();
    if (child == 0) {
        setsid();
        execvp(argv[first], argv + first);
        _exit(127);
    }
    std::printf("launch %lld %d\n", static_cast<long long>(launched), child);

    std::map<Window, Watched> windows;
    std::string input;
    bool running = true;
    while (running) {
        int status = 0;
        if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
            std::printf("exit %lld %d\n", static_cast<long long>(now_ns()), status);
            child = -1;
        }
        pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (!XPending(dpy)) poll(fds, 2, 50);

        while (XPending(dpy)) {
            XEvent event;
            XNextEvent(dpy, &event);
            if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect) {
                const Window w = event.xmap.window;
                XWindowAttributes attrs;
                if (windows.contains(w) || !XGetWindowAttributes(dpy, w, &attrs)) continue;
                windows[w].damage = XDamageCreate(dpy, w, XDamageReportNonEmpty);
                std::printf("map %lld %lu %d %d\n", static_cast<long long>(now_ns()), w, attrs.width,
                            attrs.height);
            } else if (event.type == DestroyNotify) {
                windows.erase(event.xdestroywindow.window);
            } else if (event.type == damage_event + XDamageNotify) {
                const auto* notify = reinterpret_cast<XDamageNotifyEvent*>(&event);
                auto it = windows.find(notify->drawable);
                if (it == windows.end()) continue;
                XDamageSubtract(dpy, notify->damage, None, None);
                it->second.dirty = true;
                it->second.damaged_at = server_time_ns(notify->timestamp);
            }
        }
        for (auto& [window, watched] : windows) {
            if (!watched.dirty) continue;
            watched.dirty = false;
            report_paint(dpy, window, watched.damaged_at);
        }

        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buffer[256];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) running = false;
            else input.append(buffer, static_cast<std::size_t>(n));
            for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
                const std::string line = input.substr(0, end);
                input.erase(0, end + 1);
                int x = 0, y = 0;
                if (std::sscanf(line.c_str(), "click %d %d", &x, &y) == 2) {
                    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
                    XSync(dpy, False);
                    const std::int64_t at = now_ns();
                    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
                    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
                    XFlush(dpy);
                    std::printf("click %lld %d %d\n", static_cast<long long>(at), x, y);
                } else if (line == "quit") {
                    running = false;
                }
            }
        }
    }
    if (child > 0) {
        kill(-child, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(child, &status, WNOHANG) == 0; ++i) usleep(50'000);
        if (waitpid(child, &status, WNOHANG) == 0) {
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
        }
        std::printf("exit %lld %d\n", static_cast<long long>(now_ns()), status);
    }
    XCloseDisplay(dpy);
    return 0;
}
