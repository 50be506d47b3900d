/*
 * Pins down what a provider does when it implements just the required operations, and how two
 * helper types around it behave. A minimal subclass is called through the base class, so the
 * answers checked come mostly from the base. The remaining tests show that copied event sinks
 * share one function, and that a failed installation arrives as an ordinary result inside a task
 * that itself succeeded.
 */
#include "providers/provider.h"

#include "test_support.h"

#include <memory>
#include <string>
#include <vector>

using namespace brelvane;
using namespace brelvane::testing;

namespace {

// Overrides exactly the operations every provider must give.
class MinimalProvider final : public Provider {
public:
    std::string_view provider_id() const override { return "minimal"; }
    std::string_view display_name() const override { return "Minimal"; }
    std::string_view vendor_name() const override { return "Nobody"; }
    std::string_view plan_name() const override { return "Minimal plan"; }
    std::string_view docs_url() const override { return "https://example.com/docs"; }
    std::vector<ModelInfo> model_rows() const override
    {
        // The last argument is the default effort level; the first test finds it again as a filled
        // optional.
        return { new_model_info("m-1", "Model One", { "low", "high" }, "high") };
    }
    std::string default_model() const override { return "m-1"; }
    void configure(std::filesystem::path, std::string) override { }
    std::string find_executable() override { return {}; }
    asio::awaitable<std::string> probe_version(std::string) override { co_return std::string(); }
    std::optional<AgentCommand> install_command() override { return std::nullopt; }
    UpdatePlan update_plan(std::string) override { return UpdatePlan { std::nullopt, Undetermined {} }; }
    // The error becomes the failed side of the result and is not thrown.
    asio::awaitable<Result<std::string>> latest_version(UpdatePlan) override { co_return Error("offline"); }
    asio::awaitable<Result<AccountStatus>> account_status(std::string, std::optional<std::filesystem::path>) override
    {
        co_return AccountStatus {};
    }
    SignInSession sign_in(
        asio::any_io_executor ex, std::string executable, std::optional<std::filesystem::path>,
        OutputCallback on_output, LinkCallback on_link) override
    {
        // The link callback goes before the output callback here, the reverse of the order in
        // which this method receives them.
        return spawn_interactive_command(ex, executable, {}, std::nullopt, std::move(on_link), std::move(on_output));
    }
    asio::awaitable<Result<void>> sign_out(std::string, std::optional<std::filesystem::path>) override
    {
        co_return Result<void>();
    }
    asio::awaitable<TurnResult> execute_turn(TurnRequest) override { co_return TurnOutcome {}; }
};

}  // namespace

TEST(Provider, AMinimalProviderAnswersTheDefaults)
{
    std::shared_ptr<Provider> provider = std::make_shared<MinimalProvider>();

    // The progress callback is dropped at once, not kept alive by the provider.
    auto held = std::make_shared<int>(0);
    // The lambda owns a second reference to the counter. If the provider kept a copy of the
    // callback, the count below would be 2 instead of 1.
    auto installer = provider->built_in_installer(test_executor(), [held](const std::string&) { ++*held; });
    EXPECT_FALSE(installer.has_value());
    EXPECT_EQ(held.use_count(), 1);

    EXPECT_FALSE(provider->private_sign_in());
    EXPECT_FALSE(provider->opens_sign_in_url());
    EXPECT_FALSE(provider->lists_models());

    // The caller holds the provider while the operation runs.
    auto discovered = run([](std::shared_ptr<Provider> p) -> asio::awaitable<Result<void>> {
        // The provider comes in as a parameter because a coroutine copies its parameters into its
        // own frame. Captures would live in the lambda object, which can be gone before the
        // coroutine finishes.
        co_return co_await p->discover_models("/nowhere/agent", "/nowhere", std::nullopt);
    }(provider));
    EXPECT_TRUE(discovered.has_value());

    // Has to be callable on a provider that has started no process.
    provider->stop_processes();

    EXPECT_EQ(provider->model_rows().front(),
        (ModelInfo { "m-1", "Model One", { "low", "high" }, std::optional<std::string>("high") }));
}

TEST(TurnEventSink, CopiesShareOneFunction)
{
    // Captured by reference, so it is declared before the sinks and outlives them.
    std::vector<int> seen;
    // A function with state of its own: shared, every copy counts on; copied,
    // each copy would start again from one.
    TurnEventSink sink([count = 0, &seen](TurnEvent) mutable { seen.push_back(++count); });
    TurnEventSink copy = sink;
    sink(TurnTool { "search" });
    copy(TurnCompaction { "start" });
    sink(TurnSession { "s-1", true });
    // With a separate function in each copy, the three calls would have recorded 1, 1, 2.
    EXPECT_EQ(seen, (std::vector<int> { 1, 2, 3 }));

    // A sink without a function and a sink given an empty one both have to drop the event quietly,
    // so callers can emit without checking first.
    TurnEventSink nothing;
    nothing(TurnText { "dropped" });
    TurnEventSink empty_function { TurnEventSink::Function() };
    empty_function(TurnText { "dropped" });
}

TEST(InstallHandle, TheInstallationsFailureIsItsValueNotATaskFailure)
{
    CancelToken cancel;
    InstallHandle handle {
        spawn(test_executor(),
            []() -> asio::awaitable<Result<void>> { co_return Error("The download failed."); }(),
            "install"),
        cancel,
    };
    // Two layers: the outer result tells whether the task ran to its end, the inner one whether
    // the installation worked. A caller that checks just the outer one would take this failure for
    // success.
    auto outer = handle.task.wait_blocking();
    ASSERT_TRUE(outer.has_value());
    ASSERT_TRUE(outer->has_error());
    EXPECT_EQ(outer->error().message, "The download failed.");
}
