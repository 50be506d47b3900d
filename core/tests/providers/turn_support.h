// Shared by the provider tests: a record of a turn's events and the outcomes
// a turn is expected to end with.
#pragma once

#include "providers/provider.h"
#include "test_support.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brelvane::testing {

// The events one turn reported, in order; safe to fill from any thread.
struct Events {
    std::mutex mutex;
    std::vector<TurnEvent> list;

    void push(TurnEvent event)
    {
        std::lock_guard lock(mutex);
        list.push_back(std::move(event));
    }
    std::vector<TurnEvent> all()
    {
        std::lock_guard lock(mutex);
        return list;
    }
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (auto& event : all())
            if (auto* text = std::get_if<TurnText>(&event))
                out.push_back(text->text);
        return out;
    }
    std::vector<std::string> tools()
    {
        std::vector<std::string> out;
        for (auto& event : all())
            if (auto* tool = std::get_if<TurnTool>(&event))
                out.push_back(tool->name);
        return out;
    }
    std::optional<TurnSession> session()
    {
        for (auto& event : all())
            if (auto* session = std::get_if<TurnSession>(&event))
                return *session;
        return std::nullopt;
    }
};

// A sink that records into `events`; none records nothing.
inline TurnEventSink recording_sink(std::shared_ptr<Events> events)
{
    if (!events)
        return {};
    return TurnEventSink([events](TurnEvent event) { events->push(std::move(event)); });
}

// The outcome a spawned turn ended with; a failure of the task or of the
// turn's start fails the test.
inline TurnOutcome outcome_of(const Task<TurnResult>& task)
{
    auto result = task.wait_blocking();
    EXPECT_TRUE(result.has_value() && result->has_value());
    if (!result.has_value() || !result->has_value())
        return TurnOutcome {};
    return **result;
}

inline TurnOutcome success(std::string reply)
{
    TurnOutcome outcome;
    outcome.reply = std::move(reply);
    return outcome;
}

inline TurnOutcome stopped()
{
    TurnOutcome outcome;
    outcome.stopped = true;
    return outcome;
}

inline TurnOutcome failed(std::string error, bool signed_out = false, bool limited = false)
{
    TurnOutcome outcome;
    outcome.error = std::move(error);
    outcome.signed_out = signed_out;
    outcome.limited = limited;
    return outcome;
}

}  // namespace brelvane::testing
