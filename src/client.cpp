/*
 * Starts the program: run_shell registers a plugin carrying the picker window's navigation rule
 * and sets up the shell builder with the command dispatcher. It then builds the application
 * context on its own thread with an 8 MiB stack and joins that thread before building the shell
 * and entering the event loop. The context thread gets the page-file table through a ContextJob
 * and hands back either a context or a failure flag. Every start-up failure prints to stderr and
 * ends the process through _Exit with START_FAILURE_EXIT_CODE.
 */
#include "client.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "address_rules.hpp"
#include "connect_server.hpp"
#include "tolvane/context/build.hpp"
#include "tolvane/context/generated.hpp"
#include "tolvane/shell/runtime.hpp"

namespace tolvane {

namespace startup {
SpawnThread spawn_thread = &pthread_create;
MakeContext make_context = &context::build_app_context;
}  // namespace startup

namespace {

constexpr const char* kContextThreadName = "tolvane-context";  // 15 bytes: the kernel's limit

// _Exit skips atexit handlers and stream cleanup, so stderr is flushed explicitly before leaving.
[[noreturn]] void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(START_FAILURE_EXIT_CODE);
}

// What moves into the context thread and what comes back.
struct ContextJob {
    std::optional<context::PageFileTable> table;
    std::optional<context::AppContext> context;
    bool failed = false;
};

// Exceptions are caught here because one escaping a thread's start routine would terminate the
// process; the outcome is recorded in the job instead of being returned.
void* build_context_on_thread(void* raw) {
    auto* job = static_cast<ContextJob*>(raw);
    pthread_setname_np(pthread_self(), kContextThreadName);
    try {
        // Requires the table to have been emplaced before the thread starts; it is moved out, so
        // the job keeps no copy.
        job->context.emplace(startup::make_context(std::move(*job->table)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "thread '%s' failed: %s\n", kContextThreadName, e.what());
        job->failed = true;
    } catch (...) {
        std::fprintf(stderr, "thread '%s' failed\n", kContextThreadName);
        job->failed = true;
    }
    return nullptr;
}

}  // namespace

bool dispatch_command(shell::CommandCall call) {
    if (call.command != COMMAND_CONNECT_SERVER) return false;  // byte for byte, no trimming
    shell::runtime::spawn(connect_server(std::move(call)));
    return true;
}

void run_shell() {
    // 1. The plugin with the picker window's navigation rule.
    auto plugin = shell::PluginBuilder(std::string(PLUGIN_NAME))
                      .on_navigation([](const shell::WebView& webview, const url::Url& target) {
                          return picker_navigation_rule(webview, target);
                      })
                      .build();
    if (!plugin) fatal("plugin: " + plugin.error().message);

    // 2. The shell builder.
    shell::Builder builder;
    builder.plugin(std::move(*plugin)).invoke_handler(&dispatch_command);

    // 3. The context thread, with the page-file table moved in.
    ContextJob job;
    job.table.emplace(context::generated::page_file_table());
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
    pthread_t thread;
    // The job lives on this stack frame, which stays valid because pthread_join below waits for
    // the thread before the frame ends.
    int error = startup::spawn_thread(&thread, &attr, &build_context_on_thread, &job);
    pthread_attr_destroy(&attr);
    // pthread_create returns its error number instead of setting errno, hence strerror(error).
    if (error != 0)
        fatal(std::string(MSG_CONTEXT_THREAD_FAILED) + ": " + std::strerror(error) + " (os error " +
              std::to_string(error) + ")");

    // 4. Wait for it, without a time limit.
    pthread_join(thread, nullptr);
    // Reading the job is safe only after pthread_join, which makes the thread's writes visible
    // here.
    if (job.failed || !job.context) {
        std::fprintf(stderr, "the generated application context failed during creation\n");
        std::fflush(stderr);
        std::_Exit(START_FAILURE_EXIT_CODE);
    }

    // 5. The shell.
    auto app = std::move(builder).build(std::move(*job.context));
    if (!app) fatal(std::string(MSG_SHELL_BUILD_FAILED) + ": " + app.error().message);

    // 6. The event loop; it ends the process.
    std::move(*app).run([](const shell::App&, shell::RunEvent) {});
}

void shell_entry(int, char**) { run_shell(); }

}  // namespace tolvane
