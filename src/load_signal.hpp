// The LoadSignal: a bounded channel through which the office window's hooks tell the waiting
// `connect_server` command that the office page has loaded or that the window has gone.
//
// Sends come from the main thread and never wait; the receiver lives on the command's worker.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace tolvane {

inline constexpr std::size_t LOAD_SIGNAL_CAPACITY = 4;

// The office page has finished loading on the office origin.
struct OfficeLoaded {
    friend bool operator==(const OfficeLoaded&, const OfficeLoaded&) = default;
};
// A failure, carrying one of the fixed message texts.
struct LoadFailure {
    std::string_view message;
    friend bool operator==(const LoadFailure&, const LoadFailure&) = default;
};
using LoadItem = std::variant<OfficeLoaded, LoadFailure>;

// Both senders are gone and every item sent before has been received.
struct LoadSignalClosed {
    friend bool operator==(const LoadSignalClosed&, const LoadSignalClosed&) = default;
};
using LoadReceipt = std::variant<LoadItem, LoadSignalClosed>;

namespace detail {
struct LoadChannel;
struct LoadSenderSide;
}  // namespace detail

// A sending end; copies share one side, and the channel closes when the last copy is gone.
class LoadSender {
public:
    // Puts the item in if there is room and the receiver still exists; otherwise drops it.
    // Never waits. True when the item went in.
    bool try_send(LoadItem item) const;

private:
    friend struct LoadSignal;
    explicit LoadSender(std::shared_ptr<detail::LoadSenderSide> side) : side_(std::move(side)) {}
    std::shared_ptr<detail::LoadSenderSide> side_;
};

// The receiving end, owned by one command. Dropping it closes the channel: later sends are
// dropped.
class LoadReceiver {
public:
    LoadReceiver(LoadReceiver&&) noexcept = default;
    LoadReceiver& operator=(LoadReceiver&&) noexcept;
    LoadReceiver(const LoadReceiver&) = delete;
    LoadReceiver& operator=(const LoadReceiver&) = delete;
    ~LoadReceiver();

    // What the channel holds now, without waiting; none when it is open and empty.
    std::optional<LoadReceipt> try_receive();
    // Suspends until an item or the closing (any thread of the executor).
    asio::awaitable<LoadReceipt> receive();

private:
    friend struct LoadSignal;
    explicit LoadReceiver(std::shared_ptr<detail::LoadChannel> channel) : channel_(std::move(channel)) {}
    void close();
    std::shared_ptr<detail::LoadChannel> channel_;
    bool closed_seen_ = false;
};

struct LoadSignal {
    LoadSender sender;
    LoadReceiver receiver;

    // A new channel whose waits complete on `executor`.
    static LoadSignal make(const asio::any_io_executor& executor,
                           std::size_t capacity = LOAD_SIGNAL_CAPACITY);
};

}  // namespace tolvane
