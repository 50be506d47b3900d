// The setup views: the page frame and bottom bar they share, and the agent
// choice, install, sign-in and connect pages.
#pragma once

#include "protocol/window_inbox.h"
#include "window/ui/window_ui.h"

#include <string>
#include <string_view>

namespace brelvane {

// What the pages read and change.
struct SetupInputs {
    const Snapshot& snapshot;
    ViewState& view;
    // The pasted setup text and the last pair error.
    WindowProtocolState& protocol;
};

// The account facts the sign-in page shows for the active agent.
struct SignInFacts {
    bool signed_with_plan = false;
    bool api_billing = false;
    std::string email;
    std::string plan;
    bool operator==(const SignInFacts&) const = default;
};
SignInFacts sign_in_facts(const Snapshot& snapshot);

// The relay dashboard's agent-token pages.
inline constexpr std::string_view kDashboardUrl = "https://app.brelvane.com/relay/dashboard#agent-tokens";
inline constexpr std::string_view kStagingDashboardUrl = "https://app.staging.brelvane.com/relay/dashboard#agent-tokens";

// The bottom bar of a setup view.
void bottom_bar(ViewState& view, const PageNav& nav);

// The central panel's body of views 0 to 4: the page frame and the page.
void setup_page(uint8_t view, const PageNav& nav, std::string_view title, SetupInputs inputs);

void agent_choice_page(SetupInputs inputs);
void install_page(SetupInputs inputs);
void sign_in_page(SetupInputs inputs, const SignInFacts& facts);
void add_account_page(SetupInputs inputs);
void connect_page(SetupInputs inputs, bool setup);

}  // namespace brelvane
