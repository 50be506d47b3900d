/*
 * Checks that plan_label joins the provider's name, the plan with its first letter in upper case
 * and the word "plan", leaving out an absent or empty plan.
 */
#include "providers/accounts.h"

#include <gtest/gtest.h>

using namespace brelvane;

TEST(ProviderAccounts, PlanLabels)
{
    EXPECT_EQ(plan_label("Claude", std::nullopt), "Claude plan");
    EXPECT_EQ(plan_label("Claude", ""), "Claude plan");
    EXPECT_EQ(plan_label("Claude", "max"), "Claude Max plan");
    EXPECT_EQ(plan_label("Claude", "team_premium"), "Claude Team_premium plan");
    // Upper case can be longer than the letter it replaces: "ß" becomes "SS".
    EXPECT_EQ(plan_label("Claude", "ßeta"), "Claude SSeta plan");
    EXPECT_EQ(plan_label("Claude", "ébène"), "Claude Ébène plan");
}
