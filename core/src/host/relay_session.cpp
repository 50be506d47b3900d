// The host's side of the relay session: starting it from the stored relay URL
// and agent token, stopping it, and what each connection status does to the
// host. Every status but "connected" forgets the connected tabs and stops all
// chat turns.

#include "host/host.h"

#include <fmt/format.h>

namespace brelvane {

asio::awaitable<void> Host::start_relay_session()
{
    auto self = shared_from_this();
    // Starts and stops run one at a time, from taking the old session out to
    // putting the new one in: never two connections of one desktop.
    GateGuard serial = co_await m_session_gate.write();

    const std::string url = settings->settings_snapshot().relay_url;
    const std::string token = settings->agent_token();

    // The old connection is closed before a new one is dialled; its close is
    // bounded by the session's stop flush limit.
    std::shared_ptr<RelaySession> old = std::exchange(*relay.lock(), nullptr);
    if (old) {
        if (auto ending = relay_stop(old))
            (void)co_await ending->wait();
    }

    if (url.empty() || token.empty()) {
        state.lock()->relay = RelayInfo {};
        notify_change();
        co_return;
    }

    auto relay_settings = std::make_shared<RelaySettings>(m_relay_settings);
    relay_settings->url = url;
    relay_settings->token = token;
    relay_settings->user_agent = fmt::format("BrelvaneDesktop/{} ({})", version, "linux");
    // Weak references: the host holds the session, not the other way round.
    std::weak_ptr<Host> weak = self;
    relay_settings->on_status = std::make_shared<const RelayStatusHandler>(
        [weak](RelayStatus status, const std::string& text, const std::optional<AgentInfo>& agent) {
            if (auto host = weak.lock())
                host->on_relay_status(status, text, agent);
        });
    relay_settings->on_message = std::make_shared<const RelayMessageHandler>([weak](nlohmann::json message) {
        if (auto host = weak.lock())
            host->handle_relay_message(std::move(message));
    });
    auto session = std::make_shared<RelaySession>(std::move(relay_settings));
    *relay.lock() = session;
    relay_start(executor(), session);
}

asio::awaitable<std::optional<Task<void>>> Host::stop_relay_session()
{
    auto self = shared_from_this();
    GateGuard serial = co_await m_session_gate.write();
    stop_all_turns();
    std::shared_ptr<RelaySession> old = std::exchange(*relay.lock(), nullptr);
    std::optional<Task<void>> task;
    if (old)
        task = relay_stop(old);
    state.lock()->relay = RelayInfo {};
    notify_change();
    co_return task;
}

void Host::on_relay_status(RelayStatus status, const std::string& text, const std::optional<AgentInfo>& agent)
{
    {
        auto locked = state.lock();
        locked->relay.state = status;
        locked->relay.error = text;
        if (agent)
            locked->relay.agent = agent;
        if (status != RelayStatus::connected)
            locked->relay.tabs.clear();
    }
    if (status == RelayStatus::connected) {
        push_log("Connected to the Brelvane relay.");
    } else {
        stop_all_turns();
        if (!text.empty())
            push_log(text);
    }
    notify_change();
}

}  // namespace brelvane
