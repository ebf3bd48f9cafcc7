// The program's spine: the process entry, the main routine and the command dispatcher.
#pragma once

#include <pthread.h>

#include <functional>

#include "tolvane/context/app_context.hpp"
#include "tolvane/shell/shell.hpp"

namespace tolvane {

inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
inline constexpr int START_FAILURE_EXIT_CODE = 101;
inline constexpr std::string_view MSG_CONTEXT_THREAD_FAILED = "unable to create thread with 8MiB stack";
inline constexpr std::string_view MSG_SHELL_BUILD_FAILED = "Tolvane could not open the connection picker";
inline constexpr std::string_view COMMAND_CONNECT_SERVER = "connect_server";
inline constexpr std::string_view PLUGIN_NAME = "connection-picker";

// The process entry: ignores its arguments and never returns.
[[noreturn]] void shell_entry(int argc, char** argv);

// Assembles the shell, builds the context on its own thread, runs the event loop.
[[noreturn]] void run_shell();

// Routes one command call; true when handled. Returns at once: the command runs as a task.
bool dispatch_command(shell::CommandCall call);

// Seams for the start-up failures that cannot be provoked from outside.
namespace startup {
using SpawnThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using MakeContext = context::AppContext (*)(context::PageFileTable);
extern SpawnThread spawn_thread;  // pthread_create
extern MakeContext make_context;  // context::build_app_context
}  // namespace startup

}  // namespace tolvane
