// What a running turn tells the relay and the window: reply text gathered for
// a short while and sent in pieces, the agent session accepted, history
// compaction, and the one done event that ends every turn.

#include "base/log.h"
#include "host/host.h"

#include "base/host_paths.h"
#include "base/utf8.h"

#include <fmt/format.h>

namespace brelvane {

namespace {

using nlohmann::json;

constexpr size_t kTextPieceChars = 8000;
constexpr size_t kMaxRecentTurns = 30;

// Cuts `text` into pieces of at most `n` characters, never inside one.
std::vector<std::string_view> char_pieces(std::string_view text, size_t n)
{
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        std::string_view piece = truncate_chars(text, n);
        if (piece.empty())  // not valid UTF-8 at the start: take one byte
            piece = text.substr(0, 1);
        pieces.push_back(piece);
        text.remove_prefix(piece.size());
    }
    return pieces;
}

asio::awaitable<void> flush_later(std::shared_ptr<Host> host, std::shared_ptr<TurnHandle> handle)
{
    co_await sleep_for(host->timings.text_flush);
    host->flush_turn_text(handle);
}

struct SinkCaptures {
    std::weak_ptr<Host> host;
    std::shared_ptr<TurnHandle> handle;
    std::string session_key;
    std::vector<std::string> other_session_keys;
    std::string label;
};

void on_turn_event(const SinkCaptures& captures, TurnEvent event)
{
    auto host = captures.host.lock();
    if (!host)
        return;
    const auto& handle = captures.handle;
    if (auto* session = std::get_if<TurnSession>(&event)) {
        // Events arrive on a worker: the sessions change in memory now, in the
        // order of the events, and sessions.json is written on the blocking
        // pool. The turn waits for that write before its done event.
        host->settings->record_chat_session_unsaved(captures.session_key, session->id);
        for (const auto& key : captures.other_session_keys)
            host->settings->record_chat_session_unsaved(key, "");
        (void)spawn(host->executor(), save_sessions_on(host->blocking(), host->settings), "sessions");
        host->send_turn_event(*handle, json { { "type", "accepted" }, { "turnId", handle->turn_id }, { "fresh", session->fresh } });
    } else if (auto* tool = std::get_if<TurnTool>(&event)) {
        host->flush_turn_text(handle);
        {
            auto live = handle->live.lock();
            live->activity = tool->name;
            live->tools[tool->name] += 1;
        }
        host->notify_change();
    } else if (auto* text = std::get_if<TurnText>(&event)) {
        if (text->text.empty())
            return;
        bool scheduled;
        {
            auto live = handle->live.lock();
            live->text += text->text;
            live->pending_text += text->text;
            scheduled = std::exchange(live->flush_scheduled, true);
        }
        if (!scheduled)
            (void)spawn(host->executor(), flush_later(host, handle), "text flush");
    } else if (auto* compaction = std::get_if<TurnCompaction>(&event)) {
        handle->live.lock()->activity = compaction->phase == "start" ? "Compacting history" : "";
        host->notify_change();
        host->send_turn_event(*handle, json { { "type", "compaction" }, { "turnId", handle->turn_id }, { "status", compaction->phase } });
        if (compaction->phase != "start") {
            host->push_log(fmt::format("{}: {}.", captures.label,
                compaction->phase == "done" ? "compacted the session before the turn"
                                            : "could not compact the session; the turn runs without"));
        }
    }
}

}  // namespace

TurnEventSink Host::turn_event_sink(
    std::shared_ptr<TurnHandle> handle, std::string session_key, std::vector<std::string> other_session_keys)
{
    // A weak reference: a provider that keeps the sink past the turn must
    // not keep the host alive.
    SinkCaptures captures { weak_from_this(), handle, std::move(session_key), std::move(other_session_keys), turn_label(*handle) };
    return TurnEventSink([captures = std::move(captures)](TurnEvent event) {
        try {
            on_turn_event(captures, std::move(event));
        } catch (...) {
            log_line("host", fmt::format("a turn event failed: {}", exception_text(std::current_exception())));
        }
    });
}

void Host::send_turn_event(const TurnHandle& handle, json event)
{
    auto slot = relay.lock();
    if (!*slot)
        return;
    json message { { "type", "turn" }, { "tab", handle.tab }, { "chat", handle.chat }, { "event", std::move(event) } };
    relay_send(*(*slot)->outbox, message);
}

void Host::flush_turn_text(const std::shared_ptr<TurnHandle>& handle)
{
    // The live lock is held while the pieces are queued, so the pieces of a
    // turn leave in order and no other flush comes between them.
    auto live = handle->live.lock();
    live->flush_scheduled = false;
    const std::string text = std::exchange(live->pending_text, {});
    for (std::string_view piece : char_pieces(text, kTextPieceChars))
        send_turn_event(*handle, json { { "type", "text" }, { "turnId", handle->turn_id }, { "text", piece } });
}

bool Host::report_turn_done(const std::shared_ptr<TurnHandle>& handle, json outcome)
{
    {
        // One done event per turn, whatever path ends it.
        auto live = handle->live.lock();
        if (std::exchange(live->done, true))
            return false;
    }
    flush_turn_text(handle);
    json event { { "type", "done" }, { "turnId", handle->turn_id } };
    if (outcome.is_object()) {
        for (auto& [key, value] : outcome.items())
            event[key] = value;
    }
    send_turn_event(*handle, event);

    RecentTurnRecord record;
    record.site_url = handle->site_url;
    record.prompt = handle->prompt;
    record.provider = handle->provider;
    record.model_label = handle->model_label;
    auto flag = [&](const char* key) {
        auto it = outcome.find(key);
        return it != outcome.end() && it->is_boolean() ? std::optional<bool>(it->get<bool>()) : std::nullopt;
    };
    if (flag("stopped") == true)
        record.status = "stopped";
    else if (flag("ok") == false)
        record.status = "failed";
    else
        record.status = "done";
    if (auto it = outcome.find("error"); it != outcome.end() && it->is_string())
        record.error = it->get<std::string>();
    record.chat = handle->chat;
    record.started_at = handle->started_at;
    record.ended_at = now_ms();
    {
        auto locked = state.lock();
        locked->recent.push_front(std::move(record));
        while (locked->recent.size() > kMaxRecentTurns)
            locked->recent.pop_back();
    }
    notify_change();
    return true;
}

void Host::report_unavailable(const std::shared_ptr<TurnHandle>& handle, const std::string& text)
{
    if (report_turn_done(handle, json { { "ok", false }, { "error", text } }))
        push_log(fmt::format("{}: {}", turn_label(*handle), text));
}

}  // namespace brelvane
