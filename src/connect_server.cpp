#include "connect_server.hpp"

#include "messages.hpp"

namespace tolvane {

asio::awaitable<void> connect_server(shell::CommandCall call) {
    call.reply.reject(std::string(MSG_OFFICE_NOT_OPENED));
    co_return;
}

}  // namespace tolvane
