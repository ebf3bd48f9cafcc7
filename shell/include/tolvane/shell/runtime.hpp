// The task runtime: worker threads, timers and channels on standalone asio with C++20
// coroutines. Tasks never run on the main thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

namespace tolvane::shell::runtime {

// The process-wide pool of worker threads, started on first use.
asio::thread_pool& pool();

using Executor = asio::thread_pool::executor_type;

// Starts a task and keeps no handle of it.
inline void spawn(asio::awaitable<void> task) {
    asio::co_spawn(pool().get_executor(), std::move(task), asio::detached);
}

}  // namespace tolvane::shell::runtime
