// The program's one command: open the office chosen on the picker page.
#pragma once

#include <asio/awaitable.hpp>

#include "tolvane/shell/shell.hpp"

namespace tolvane {

asio::awaitable<void> connect_server(shell::CommandCall call);

}  // namespace tolvane
