/*
 * Supplies neutral answers for an agent's optional operations, so a provider overrides only those
 * it supports, and builds a model record from borrowed text.
 */
#include "providers/provider.h"

namespace brelvane {

ModelInfo new_model_info(
    std::string_view id, std::string_view label, const std::vector<std::string>& efforts,
    std::optional<std::string> default_effort)
{
    // The id, label and efforts are copied, so the record outlives the caller's text; only the
    // default effort is moved.
    return ModelInfo { std::string(id), std::string(label), efforts, std::move(default_effort) };
}

std::optional<InstallHandle> Provider::built_in_installer(asio::any_io_executor, ProgressCallback)
{
    return std::nullopt;
}

bool Provider::private_sign_in() const { return false; }
bool Provider::opens_sign_in_url() const { return false; }
bool Provider::lists_models() const { return false; }

// Uses nothing of the object, so it outlives nothing it needs.
asio::awaitable<Result<void>> Provider::discover_models(std::string, std::string, std::optional<std::filesystem::path>)
{
    co_return Result<void>();
}

void Provider::stop_processes() { }

}  // namespace brelvane
