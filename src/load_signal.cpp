#include "load_signal.hpp"

#include <atomic>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace tolvane {

namespace detail {

// An empty envelope marks the closing. asio's own close() would throw away what is still
// buffered, so the last sender queues this marker behind the items instead.
using LoadEnvelope = std::optional<LoadItem>;

struct LoadChannel {
    LoadChannel(const asio::any_io_executor& executor, std::size_t capacity)
        : channel(executor, capacity) {}
    asio::experimental::concurrent_channel<void(asio::error_code, LoadEnvelope)> channel;
    // Set before the marker is sent; covers a marker that found the channel full.
    std::atomic<bool> senders_gone{false};
};

struct LoadSenderSide {
    explicit LoadSenderSide(std::shared_ptr<LoadChannel> c) : channel(std::move(c)) {}
    LoadSenderSide(const LoadSenderSide&) = delete;
    LoadSenderSide& operator=(const LoadSenderSide&) = delete;
    ~LoadSenderSide() {
        channel->senders_gone = true;
        // Wakes a waiting receiver. A closed channel has no receiver left to wake.
        (void)channel->channel.try_send(asio::error_code{}, LoadEnvelope{});
    }

    std::shared_ptr<LoadChannel> channel;
};

}  // namespace detail

bool LoadSender::try_send(LoadItem item) const {
    return side_->channel->channel.try_send(asio::error_code{}, detail::LoadEnvelope(std::move(item)));
}

LoadReceiver& LoadReceiver::operator=(LoadReceiver&& other) noexcept {
    if (this != &other) {
        close();
        channel_ = std::move(other.channel_);
        closed_seen_ = other.closed_seen_;
    }
    return *this;
}

LoadReceiver::~LoadReceiver() { close(); }

void LoadReceiver::close() {
    if (channel_) channel_->channel.close();
    channel_.reset();
}

namespace {
LoadReceipt receipt_of(detail::LoadEnvelope envelope, bool& closed_seen) {
    if (!envelope) {
        closed_seen = true;
        return LoadSignalClosed{};
    }
    return std::move(*envelope);
}
}  // namespace

std::optional<LoadReceipt> LoadReceiver::try_receive() {
    if (closed_seen_ || !channel_) return LoadSignalClosed{};
    // Read before looking, so that an empty channel seen after it means nothing more can come.
    const bool senders_gone = channel_->senders_gone;
    std::optional<LoadReceipt> got;
    (void)channel_->channel.try_receive([&](asio::error_code, detail::LoadEnvelope envelope) {
        got = receipt_of(std::move(envelope), closed_seen_);
    });
    if (!got && senders_gone) {
        closed_seen_ = true;
        got = LoadSignalClosed{};
    }
    return got;
}

asio::awaitable<LoadReceipt> LoadReceiver::receive() {
    if (auto now = try_receive()) co_return std::move(*now);
    auto envelope = co_await channel_->channel.async_receive(asio::use_awaitable);
    co_return receipt_of(std::move(envelope), closed_seen_);
}

LoadSignal LoadSignal::make(const asio::any_io_executor& executor, std::size_t capacity) {
    auto channel = std::make_shared<detail::LoadChannel>(executor, capacity);
    return LoadSignal{LoadSender(std::make_shared<detail::LoadSenderSide>(channel)),
                      LoadReceiver(std::move(channel))};
}

}  // namespace tolvane
