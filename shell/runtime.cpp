/*
 * One process-wide asio thread pool, built on first call, with at least two workers.
 */
#include "tolvane/shell/runtime.hpp"

#include <algorithm>
#include <thread>

namespace tolvane::shell::runtime {

asio::thread_pool& pool() {
    static asio::thread_pool workers(std::max(2u, std::thread::hardware_concurrency()));
    return workers;
}

}  // namespace tolvane::shell::runtime
