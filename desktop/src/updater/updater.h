// TEMPORARY: replaced by the updater branch at merge.
#pragma once
#include "protocol/window_messages.h"
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
namespace brelvane {
class Updater {
public:
    static std::shared_ptr<Updater> create(std::filesystem::path, std::string version, std::function<void()> on_change)
    {
        auto u = std::make_shared<Updater>();
        u->version = std::move(version);
        u->on_change = std::move(on_change);
        return u;
    }
    std::string version;
    std::function<void()> on_change;
    bool has_install_kind() const { return false; }
    UpdateInfo update_status() const { return UpdateInfo {}; }
    bool update_ready(bool) const { return false; }
};
}  // namespace brelvane
