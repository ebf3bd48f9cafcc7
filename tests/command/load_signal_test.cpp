// The LoadSignal and the wait on it, on an io_context of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "connect_server.hpp"
#include "load_signal.hpp"
#include "messages.hpp"
#include "office_window.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Three items reused by the cases below: one success and two failures that differ only in their
// message, so every expectation compares them by value.
const LoadItem LOADED = OfficeLoaded{};
const LoadItem NOT_OPENED = LoadFailure{MSG_OFFICE_NOT_OPENED};
const LoadItem CONNECT_FAILED = LoadFailure{MSG_CONNECT_FAILED};

// Takes every receipt the receiver holds without waiting, in order. It stops after the first
// LoadSignalClosed because a closed channel keeps answering closed, so without the break the loop
// would never end.
std::vector<LoadReceipt> drain(LoadReceiver& receiver) {
    std::vector<LoadReceipt> out;
    while (auto got = receiver.try_receive()) {
        out.push_back(*got);
        if (std::holds_alternative<LoadSignalClosed>(*got)) break;
    }
    return out;
}

// Pins the values the command and the picker page rely on, so a change to any of them fails here
// first. The seam office_load_timeout starts equal to OFFICE_LOAD_TIMEOUT, which
// OfficeShell::TearDown restores.
TEST(LoadSignal, Constants) {
    EXPECT_EQ(LOAD_SIGNAL_CAPACITY, 4u);
    EXPECT_EQ(OFFICE_LOAD_TIMEOUT, std::chrono::seconds(60));
    EXPECT_EQ(command_seams::office_load_timeout.load(), std::chrono::steady_clock::duration(60s));
    EXPECT_EQ(DISCONNECTED_SCRIPT, "window.dispatchEvent(new Event('tolvane-disconnected'))");
    EXPECT_EQ(DISCONNECTED_SCRIPT.size(), 55u);
    EXPECT_EQ(OFFICE_TITLE_SEPARATOR, "\x20\xC2\xB7\x20");
    EXPECT_EQ(OFFICE_WINDOW_SIZE.width, 1420);
    EXPECT_EQ(OFFICE_WINDOW_SIZE.height, 900);
    EXPECT_EQ(OFFICE_WINDOW_MIN_SIZE.width, 900);
    EXPECT_EQ(OFFICE_WINDOW_MIN_SIZE.height, 620);
}

// The capacity of four is shared by every copy of a sender. Two sends through each copy fill it;
// the fifth and sixth are refused with false whichever copy sends, and refused items never reach
// the receiver.
TEST(LoadSignal, HoldsFourItemsAndDropsTheRest) {
    asio::io_context io;
    auto [sender, receiver] = LoadSignal::make(io.get_executor());
    LoadSender copy = sender;
    EXPECT_TRUE(sender.try_send(NOT_OPENED));
    EXPECT_TRUE(copy.try_send(LOADED));
    EXPECT_TRUE(sender.try_send(LOADED));
    EXPECT_TRUE(copy.try_send(LOADED));
    EXPECT_FALSE(sender.try_send(LOADED));
    EXPECT_FALSE(copy.try_send(NOT_OPENED));

    // Received in the order sent, across both copies.
    EXPECT_EQ(drain(receiver), (std::vector<LoadReceipt>{NOT_OPENED, LOADED, LOADED, LOADED}));
    // Emptied, with both senders alive: open, nothing to take, room again.
    EXPECT_FALSE(receiver.try_receive().has_value());
    // Draining makes room again; the channel stays open while a sender lives.
    EXPECT_TRUE(copy.try_send(LOADED));
}

// The channel closes only when the last sender goes, and whatever was sent before is still
// delivered ahead of the closed marker.
TEST(LoadSignal, ClosesWhenBothSendersAreGoneAfterWhatTheyLeft) {
    struct Case {
        std::vector<LoadItem> sent;
        bool drop_copy_first;
    };
    // Cases from zero items up to the full capacity, switching which sender is dropped first, so
    // the order of the drops does not matter.
    for (const auto& c : std::vector<Case>{{{}, true},
                                           {{LOADED}, false},
                                           {{NOT_OPENED, LOADED}, true},
                                           {{LOADED, LOADED, LOADED}, false},
                                           {{LOADED, NOT_OPENED, LOADED, LOADED}, true}}) {
        SCOPED_TRACE(c.sent.size());
        asio::io_context io;
        auto signal = LoadSignal::make(io.get_executor());
        std::optional<LoadSender> first(std::move(signal.sender));
        // A copy of the first: two live senders on one channel.
        std::optional<LoadSender> second(*first);
        for (const auto& item : c.sent) EXPECT_TRUE(first->try_send(item));

        (c.drop_copy_first ? second : first).reset();
        // With one sender still alive the channel stays open: an empty channel yields nothing, and
        // a non-empty one yields its first item, which this call takes.
        EXPECT_EQ(signal.receiver.try_receive().has_value(), !c.sent.empty()) << "one sender is left";
        (c.drop_copy_first ? first : second).reset();

        std::vector<LoadReceipt> expected;
        // The first item was taken above, so the expectation starts at the second. For example,
        // sent {NOT_OPENED, LOADED} expects {LOADED, closed}, and nothing sent expects only the
        // closed marker.
        for (std::size_t i = c.sent.empty() ? 0 : 1; i < c.sent.size(); ++i) expected.push_back(c.sent[i]);
        expected.push_back(LoadSignalClosed{});
        EXPECT_EQ(drain(signal.receiver), expected);
        EXPECT_EQ(signal.receiver.try_receive(), LoadReceipt{LoadSignalClosed{}}) << "closed stays closed";
    }
}

// Closing needs no free slot. Four items fill the channel, yet when both senders leave the scope
// the receiver still gets all four and then LoadSignalClosed.
TEST(LoadSignal, ClosingOnAFullChannelLosesNothing) {
    asio::io_context io;
    auto signal = LoadSignal::make(io.get_executor());
    {
        LoadSender first = std::move(signal.sender);
        LoadSender second = first;
        EXPECT_TRUE(first.try_send(NOT_OPENED));
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(second.try_send(LOADED));
    }
    EXPECT_EQ(drain(signal.receiver),
              (std::vector<LoadReceipt>{NOT_OPENED, LOADED, LOADED, LOADED, LoadSignalClosed{}}));
}

// Once the receiver is gone, every send fails, from the original sender and from its copy alike.
TEST(LoadSignal, DroppingTheReceiverDropsLaterSends) {
    asio::io_context io;
    auto signal = LoadSignal::make(io.get_executor());
    LoadSender copy = signal.sender;
    // Accepted while the receiver still lives.
    EXPECT_TRUE(copy.try_send(LOADED));
    { LoadReceiver gone = std::move(signal.receiver); }
    EXPECT_FALSE(signal.sender.try_send(LOADED));
    EXPECT_FALSE(copy.try_send(NOT_OPENED));
}

// Runs the wait on `io` until it ends; the elapsed time alongside.
std::pair<LoadItem, std::chrono::steady_clock::duration> run_wait(asio::io_context& io, LoadReceiver& receiver,
                                                                 std::chrono::steady_clock::duration timeout) {
    // Measured around the whole run, so the elapsed time includes any sleep inside the wait.
    const auto began = std::chrono::steady_clock::now();
    // use_future turns the coroutine's result into a std::future. io.run() drives the coroutine on
    // this thread until the io_context runs out of work, so by the time result.get() is called the
    // wait has ended.
    auto result = asio::co_spawn(io, wait_for_office_load(receiver, timeout), asio::use_future);
    io.run();
    return {result.get(), std::chrono::steady_clock::now() - began};
}

// Items already queued decide at once. The wait returns the first item, never a later one, even
// with a zero timeout, which shows the channel is checked before the deadline. An elapsed time
// under five seconds shows it did not sit out the 60-second timeout.
TEST(WaitForOfficeLoad, TheFirstItemInTheChannelDecides) {
    struct Case {
        std::vector<LoadItem> sent;
        LoadItem result;
    };
    for (const auto& c : std::vector<Case>{{{LOADED}, LOADED},
                                           {{NOT_OPENED, LOADED}, NOT_OPENED},
                                           {{LOADED, NOT_OPENED, NOT_OPENED, NOT_OPENED}, LOADED}}) {
        // A deadline that has passed already: what is in the channel still wins.
        for (auto timeout : {std::chrono::steady_clock::duration::zero(),
                             std::chrono::steady_clock::duration(OFFICE_LOAD_TIMEOUT)}) {
            asio::io_context io;
            auto [sender, receiver] = LoadSignal::make(io.get_executor());
            for (const auto& item : c.sent) ASSERT_TRUE(sender.try_send(item));
            auto [result, elapsed] = run_wait(io, receiver, timeout);
            EXPECT_EQ(result, c.result);
            EXPECT_LT(elapsed, 5s);
        }
    }
}

// Nothing is sent and the sender stays alive, so only the deadline can end the wait. It ends with
// CONNECT_FAILED, and never before 80 ms.
TEST(WaitForOfficeLoad, TheDeadline) {
    asio::io_context io;
    auto [sender, receiver] = LoadSignal::make(io.get_executor());
    auto [result, elapsed] = run_wait(io, receiver, 80ms);
    EXPECT_EQ(result, CONNECT_FAILED);
    EXPECT_GE(elapsed, 80ms);
}

// Every sender is gone and nothing was sent: the wait ends at once with CONNECT_FAILED instead of
// waiting out the 60 seconds.
TEST(WaitForOfficeLoad, ClosingWithoutAnItem) {
    asio::io_context io;
    auto signal = LoadSignal::make(io.get_executor());
    { LoadSender gone = std::move(signal.sender); }
    auto [result, elapsed] = run_wait(io, signal.receiver, OFFICE_LOAD_TIMEOUT);
    EXPECT_EQ(result, CONNECT_FAILED);
    EXPECT_LT(elapsed, 5s);
}

// The wait sleeps on the channel; another thread sends, or drops the senders, meanwhile.
TEST(WaitForOfficeLoad, WokenWhileItSleeps) {
    struct Case {
        std::optional<LoadItem> sent;  // none: the senders go without a word
        LoadItem result;
    };
    for (const auto& c : std::vector<Case>{{LOADED, LOADED}, {NOT_OPENED, NOT_OPENED}, {std::nullopt, CONNECT_FAILED}}) {
        asio::io_context io;
        auto signal = LoadSignal::make(io.get_executor());
        // The thread takes the only sender, so the channel closes when that sender goes. Sleeping
        // 50 ms first lets the wait go to sleep on the channel before it is woken.
        std::thread hooks([sender = std::move(signal.sender), sent = c.sent]() mutable {
            std::this_thread::sleep_for(50ms);
            if (sent) (void)sender.try_send(*sent);
            // Moving into a local drops the sender before the thread ends, closing the channel
            // whether or not an item was sent.
            LoadSender gone = std::move(sender);
        });
        auto [result, elapsed] = run_wait(io, signal.receiver, OFFICE_LOAD_TIMEOUT);
        // Joined only after run_wait returns, which needs the thread to have sent or closed.
        hooks.join();
        EXPECT_EQ(result, c.result);
        // At least 50 ms shows the wait slept until the other thread acted.
        EXPECT_GE(elapsed, 50ms);
        EXPECT_LT(elapsed, 5s);
    }
}

}  // namespace
}  // namespace tolvane
