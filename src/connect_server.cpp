#include "connect_server.hpp"

#include <optional>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "address_rules.hpp"
#include "download_rule.hpp"
#include "messages.hpp"
#include "office_window.hpp"

namespace tolvane {

namespace command_seams {
std::atomic<std::chrono::steady_clock::duration> office_load_timeout{OFFICE_LOAD_TIMEOUT};
std::function<void(Stage)> at_stage;
}  // namespace command_seams

namespace {

using Outcome = Expected<std::string, std::string>;

Unexpected<std::string> fail(std::string_view message) { return unexpected(std::string(message)); }

void reach(command_seams::Stage stage) {
    if (command_seams::at_stage) command_seams::at_stage(stage);
}

std::optional<std::string_view> kind_label(std::string_view kind) {
    if (kind == KIND_ORGANIZATION) return KIND_LABEL_SELF_HOSTED;
    if (kind == KIND_HOSTED) return KIND_LABEL_CLOUD;
    return std::nullopt;
}

// The download rule, asking the web view for the Downloads folder at each request.
shell::OnDownload office_download_hook(OfficeUrl office) {
    return [office = std::move(office)](const shell::WebView& webview, const shell::DownloadEvent& event) {
        return office_download_rule(office, webview, event);
    };
}

// A receive that completes after the timer has won keeps its item here, so it is not lost.
asio::awaitable<void> receive_into(LoadReceiver& receiver, std::optional<LoadReceipt>& slot) {
    slot = co_await receiver.receive();
}

LoadItem item_of(const LoadReceipt& receipt) {
    if (const auto* item = std::get_if<LoadItem>(&receipt)) return *item;
    return LoadFailure{MSG_CONNECT_FAILED};  // closed without an item
}

// Steps 1 to 14 with the arguments already read.
asio::awaitable<Outcome> connect(shell::WebviewWindow picker, std::string kind, std::string origin) {
    // 1. Only the picker window may ask.
    if (picker.webview.label() != PICKER_WINDOW_LABEL) co_return fail(MSG_OFFICE_NOT_OPENED);

    // 2. ... and only while it shows the picker page. The main thread answers; this worker waits.
    auto address = picker.webview.url();
    if (!address || !is_picker_page(*address)) co_return fail(MSG_OFFICE_NOT_OPENED);

    // 3. The hosting kind, exactly.
    auto label = kind_label(kind);
    if (!label) co_return fail(MSG_CHOOSE_KIND);

    // 4. The office URL.
    auto office_url = resolve_office_url(kind, origin);
    if (!office_url) co_return fail(office_url.error());

    // Without a shell there is nothing to look up or build in.
    auto app = picker.webview.app();
    if (!app) co_return fail(MSG_OFFICE_NOT_OPENED);

    // 5. One office window at a time; the open one is brought forward and left as it is.
    if (auto open = app->get_webview_window(OFFICE_WINDOW_LABEL)) {
        (void)open->window.set_focus();
        co_return fail(MSG_CLOSE_OFFICE_FIRST);
    }

    // 6. The load signal and its second sender; a third tells of a first load that failed.
    auto executor = co_await asio::this_coro::executor;
    auto [first_sender, receiver] = LoadSignal::make(executor);
    LoadSender second_sender = first_sender;
    LoadSender failure_sender = first_sender;

    // 7. The office origin: the success reply and the end of the title.
    const std::string office_origin = office_url->origin().serialize();

    // 8. The office window's definition.
    auto builder =
        shell::WebviewWindowBuilder(*app, std::string(OFFICE_WINDOW_LABEL),
                                    shell::WebviewWindowBuilder::External{*office_url});
    builder.title(std::string(*label) + std::string(OFFICE_TITLE_SEPARATOR) + office_origin)
        .inner_size(OFFICE_WINDOW_SIZE.width, OFFICE_WINDOW_SIZE.height)
        .min_inner_size(OFFICE_WINDOW_MIN_SIZE.width, OFFICE_WINDOW_MIN_SIZE.height)
        .center()
        .visible(true)
        .incognito(true)
        .on_navigation(office_navigation_rule(*office_url))
        .top_level_origin(office_url->origin())
        .on_new_window(deny_new_window())
        .on_download(office_download_hook(*office_url))
        .on_page_load(office_page_loaded(std::move(*office_url), std::move(first_sender)))
        .on_page_load_failed(office_load_failed(std::move(failure_sender)));

    // 9. Build it; on failure the hooks go with the definition.
    auto office = std::move(builder).build();
    app.reset();
    if (!office) co_return fail(MSG_OFFICE_NOT_OPENED);
    reach(command_seams::Stage::OfficeBuilt);

    // 10. Hear of the window's end while it loads.
    (void)office->window.on_window_event(office_closed_early(std::move(second_sender)));

    // 11. Wait for the office page, then let go of the channel.
    reach(command_seams::Stage::WaitBegins);
    LoadItem result = LoadFailure{MSG_CONNECT_FAILED};
    try {
        result = co_await wait_for_office_load(receiver, command_seams::office_load_timeout.load());
    } catch (...) {
        // Only a cancelled task gets here; it ended without an item.
    }
    { LoadReceiver dropped = std::move(receiver); }  // later sends find no receiver

    // 12. A failure: the window goes.
    if (const auto* failure = std::get_if<LoadFailure>(&result)) {
        (void)office->window.destroy();
        co_return fail(failure->message);
    }

    // 13. Loaded: tell the picker when this window goes, then bring it forward.
    (void)office->window.on_window_event(announce_disconnected(std::move(picker)));
    auto shown = office->window.show();
    if (!shown || !office->window.set_focus()) {
        (void)office->window.destroy();
        co_return fail(MSG_OFFICE_NOT_OPENED);
    }

    // 14. The office origin, without a path.
    co_return office_origin;
}

}  // namespace

asio::awaitable<LoadItem> wait_for_office_load(LoadReceiver& receiver,
                                               std::chrono::steady_clock::duration timeout) {
    using asio::experimental::awaitable_operators::operator||;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    std::optional<LoadReceipt> woke;
    for (;;) {
        // The channel first: an item that is there when the deadline passes still counts.
        if (!woke) woke = receiver.try_receive();
        if (woke) co_return item_of(*woke);
        if (std::chrono::steady_clock::now() >= deadline) co_return LoadFailure{MSG_CONNECT_FAILED};
        co_await (receive_into(receiver, woke) || timer.async_wait(asio::use_awaitable));
    }
}

asio::awaitable<void> connect_server(shell::CommandCall call) {
    // The bridge's own reading of the arguments, in its order, with its own texts.
    auto caller = call.calling_window();
    if (!caller) {
        call.reply.reject(caller.error());
        co_return;
    }
    auto kind = call.string_arg("kind");
    if (!kind) {
        call.reply.reject(kind.error());
        co_return;
    }
    auto origin = call.string_arg("origin");
    if (!origin) {
        call.reply.reject(origin.error());
        co_return;
    }

    auto outcome = co_await connect(std::move(*caller), std::move(*kind), std::move(*origin));
    if (outcome) call.reply.resolve(std::move(*outcome));
    else call.reply.reject(std::move(outcome.error()));
}

}  // namespace tolvane
