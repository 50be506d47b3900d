// The operations through which the app changes what new chats run on: the
// selected agent, an agent's active account, the default and disabled models,
// switching at a usage limit, and removing the folder of an account that is
// no longer listed. A request naming no known agent, account or model changes
// nothing and reports nothing. Each change is made in memory at once and
// awaited until settings.json holds it; the writing runs on the blocking pool.

#include "host/host.h"

#include "base/files.h"

#include <fmt/format.h>

#include <algorithm>

namespace brelvane {

namespace {

constexpr int kFolderAttempts = 5;

std::string model_key(std::string_view agent_id, std::string_view model_id)
{
    return fmt::format("{}:{}", agent_id, model_id);
}

bool offers_model(const Provider& agent, std::string_view model_id)
{
    const auto models = agent.model_rows();
    return std::any_of(models.begin(), models.end(), [&](const ModelInfo& m) { return m.id == model_id; });
}

asio::awaitable<void> run_folder_removal(std::shared_ptr<Host> host, std::filesystem::path folder)
{
    // A folder that stays is left without a word: nobody waits for this.
    (void)co_await host->remove_folder(std::move(folder));
}

}  // namespace

asio::awaitable<void> Host::write_settings(std::function<void(SettingsData&)> edit)
{
    settings->edit_settings_unsaved(edit);
    co_await save_settings_on(blocking(), settings);
}

asio::awaitable<void> Host::select_agent(std::string agent_id)
{
    auto self = shared_from_this();
    if (!find_agent(agent_id))
        co_return;
    std::function<void(SettingsData&)> edit = [agent_id](SettingsData& data) { data.provider = agent_id; };
    co_await write_settings(std::move(edit));
    (void)co_await check_agent(agent_id);
    send_relay_state();
    notify_change();
}

asio::awaitable<void> Host::use_account(std::string agent_id, std::string account_id)
{
    auto self = shared_from_this();
    auto agent = find_agent(agent_id);
    if (!agent)
        co_return;
    std::string label;
    {
        auto locked = state.lock();
        auto it = locked->statuses.find(agent_id);
        if (it == locked->statuses.end())
            co_return;
        const auto& accounts = it->second.accounts;
        auto record = std::find_if(accounts.begin(), accounts.end(), [&](const AccountRecord& r) { return r.name == account_id; });
        if (record == accounts.end() || !record->state || !record->state->signed_in || record->state->api_billing)
            co_return;
        label = record->state->email.empty() ? "another account" : record->state->email;
    }
    std::function<void(SettingsData&)> edit = [agent_id, account_id](SettingsData& data) {
        choose_active_account(data, agent_id, account_id);
    };
    co_await write_settings(std::move(edit));
    apply_active_account(agent_id);
    push_log(fmt::format("{}: new chats run on {}.", agent->display_name(), label));
}

asio::awaitable<void> Host::set_default_model(std::string agent_id, std::string model_id)
{
    auto self = shared_from_this();
    auto agent = find_agent(agent_id);
    if (!agent || !offers_model(*agent, model_id))
        co_return;
    const std::string key = model_key(agent_id, model_id);
    // One read-modify-write under the store's lock: a toggle made meanwhile
    // is never lost.
    std::function<void(SettingsData&)> edit = [key](SettingsData& data) {
        std::erase(data.disabled_models, key);
        data.default_model = key;
    };
    co_await write_settings(std::move(edit));
    send_relay_state();
    notify_change();
}

asio::awaitable<void> Host::set_model_enabled(std::string agent_id, std::string model_id, bool enabled)
{
    auto self = shared_from_this();
    auto agent = find_agent(agent_id);
    if (!agent || !offers_model(*agent, model_id))
        co_return;
    const std::string key = model_key(agent_id, model_id);
    std::function<void(SettingsData&)> edit = [key, enabled](SettingsData& data) {
        std::erase(data.disabled_models, key);
        if (!enabled)
            data.disabled_models.push_back(key);
    };
    co_await write_settings(std::move(edit));
    send_relay_state();
    notify_change();
}

asio::awaitable<void> Host::set_switch_at_limit(bool on)
{
    auto self = shared_from_this();
    std::function<void(SettingsData&)> edit = [on](SettingsData& data) { data.switch_at_limit = on; };
    co_await write_settings(std::move(edit));
    notify_change();
}

void Host::delete_unlisted_account_folder(std::string agent_id, std::string account_id)
{
    const auto names = account_names(agent_id);
    if (std::find(names.begin(), names.end(), account_id) != names.end())
        return;
    auto folder = account_dir(agent_id, account_id);
    if (!folder || !*folder)
        return;
    (void)spawn(executor(), run_folder_removal(shared_from_this(), std::move(**folder)), "account folder removal");
}

asio::awaitable<std::optional<std::string>> Host::remove_folder(std::filesystem::path folder)
{
    auto self = shared_from_this();
    std::error_code failure;
    for (int attempt = 1; attempt <= kFolderAttempts; ++attempt) {
        auto job = [folder] {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
            return ec;
        };
        auto removing = run_blocking(blocking(), std::move(job));
        failure = co_await std::move(removing);
        if (!failure || failure == std::errc::no_such_file_or_directory)
            co_return std::nullopt;
        if (attempt < kFolderAttempts)
            co_await sleep_for(timings.folder_retry);
    }
    co_return fmt::format("Its folder could not be deleted ({}): {}", error_code_text(failure), folder.string());
}

}  // namespace brelvane
