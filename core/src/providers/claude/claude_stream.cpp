/*
 * Turns the JSON lines of one agent run into reply text, turn events and token counts, then
 * derives the turn's outcome and usage from what was collected. handle_line() dispatches each line
 * on its type and fills one ClaudeRunOutput; the outcome and usage functions only read that
 * output, so they belong after the last line. Token counters pass through claude_counter(), so odd
 * input turns into 0 or the maximum instead of wrapping. Usage is kept per message id because the
 * same message can arrive in more than one line.
 */
#include "providers/claude/claude_stream.h"

#include "base/host_paths.h"
#include "base/json_util.h"
#include "base/utf8.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>
#include <limits>

namespace brelvane {

using nlohmann::json;

namespace {

// merge() and claude_turn_usage() write each of these keys into an iteration, with 0 where the
// source has none. A counter that is not listed here is dropped; the model and cache_creation are
// handled apart.
constexpr std::string_view kCounterKeys[] = {
    "input_tokens",
    "cache_read_input_tokens",
    "cache_creation_input_tokens",
    "output_tokens",
};

uint64_t saturating_add(uint64_t a, uint64_t b)
{
    // The test subtracts from the maximum because a sum made first would already have wrapped.
    // With a = max - 1 and b = 3, a is above max - 3, so the result is max.
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

uint64_t claude_counter(const json& value)
{
    // This test must come before the signed one: is_number_integer() is also true for unsigned
    // values, and one above the int64 range would be read as negative there and end up as 0.
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    if (value.is_number_integer()) {
        auto n = value.get<int64_t>();
        return n < 0 ? 0 : static_cast<uint64_t>(n);
    }
    if (!value.is_number_float())
        return 0;
    double d = value.get<double>();
    // NaN fails every ordered comparison, so d <= 0 alone would let it through. The cast at the
    // end is undefined for NaN and for values out of range, so both ends are cut off first. 12.9
    // gives 12 and -3.5 gives 0.
    if (std::isnan(d) || d <= 0)
        return 0;
    // 2^64 exactly: the first double that no longer fits.
    if (d >= 18446744073709551616.0)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
}

uint64_t claude_counter_at(const json& object, std::string_view key)
{
    const json* value = json_member(object, key);
    return value ? claude_counter(*value) : 0;
}

// Lines that share an id describe one message, so they update one entry in place and keep its
// position. A message without a usage object or a text id changes nothing.
void ClaudeMessageUsage::merge(const json& message)
{
    const json* usage = json_member(message, "usage");
    const std::string* id = json_text_member(message, "id");
    if (!usage || !usage->is_object() || !id)
        return;

    auto found = m_index.find(*id);
    // Points into m_entries and would dangle once the vector grows, so the merged object is
    // finished before anything is appended.
    const json* prev = found == m_index.end() ? nullptr : &m_entries[found->second].second;

    // The message's own non-empty model wins, then the one stored earlier under this id, else it
    // stays empty. claude_turn_usage() falls back to the requested model when the first entry has
    // an empty one.
    std::string model;
    if (const std::string* own = json_text_member(message, "model"); own && !own->empty())
        model = *own;
    else if (const std::string* earlier = prev ? json_text_member(*prev, "model") : nullptr)
        model = *earlier;

    json merged = json::object();
    merged["model"] = std::move(model);
    for (auto key : kCounterKeys) {
        uint64_t before = prev ? claude_counter_at(*prev, key) : 0;
        const json* now = json_member(*usage, key);
        // The maximum makes repeated lines harmless: output_tokens of 5, then 120, then 120 again
        // stays 120, where adding would give 245. A key that this line lacks keeps its earlier
        // value.
        merged[std::string(key)] = now ? std::max(before, claude_counter(*now)) : before;
    }
    if (const json* creation = json_member(*usage, "cache_creation"); creation && creation->is_object()) {
        merged["cache_creation"] = {
            { "ephemeral_5m_input_tokens", claude_counter_at(*creation, "ephemeral_5m_input_tokens") },
            { "ephemeral_1h_input_tokens", claude_counter_at(*creation, "ephemeral_1h_input_tokens") },
        };
    }

    if (found != m_index.end()) {
        m_entries[found->second].second = std::move(merged);
        return;
    }
    // size() is read before the append, so it is the position the new entry is about to take: the
    // third message gets 2. Entries are not removed or reordered, which keeps the stored positions
    // valid.
    m_index.emplace(*id, m_entries.size());
    m_entries.emplace_back(*id, std::move(merged));
}

ClaudeStreamHandler::ClaudeStreamHandler(
    TurnEventSink events, std::optional<TurnSession> session_on_init, std::function<uint64_t()> clock)
    : m_events(std::move(events))
    , m_session_on_init(std::move(session_on_init))
    , m_clock(std::move(clock))
{
}

void ClaudeStreamHandler::handle_line(std::string_view bytes)
{
    // text is a view into decoded, so decoded has to live until the line is parsed.
    std::string decoded = lossy_utf8(bytes);
    std::string_view text = trim_white_space(decoded);
    if (text.empty())
        return;
    json line = parse_outside_json(text);
    if (!line.is_object())
        return;

    const std::string* type = json_text_member(line, "type");
    if (!type)
        return;
    const std::string* subtype = json_text_member(line, "subtype");
    if (*type == "assistant") {
        if (const json* message = json_member(line, "message"))
            handle_assistant(*message);
    } else if (*type == "system" && subtype && *subtype == "init") {
        handle_init(line);
    } else if (*type == "system" && subtype && *subtype == "compact_boundary") {
        // run_claude_turn() reports a compaction as done or failed by this flag alone, not by the
        // exit code or the result line.
        m_output.compacted = true;
    } else if (*type == "result") {
        // line is given away here, and type and subtype point into it, so nothing may read them
        // after this branch.
        m_output.result = std::move(line);
    } else if (*type == "rate_limit_event") {
        handle_rate_limit(line);
    }
}

void ClaudeStreamHandler::handle_assistant(const json& message)
{
    const json* content = json_member(message, "content");
    // Returning here also skips the usage merge, so a message without a content array leaves no
    // trace in the output.
    if (!content || !content->is_array())
        return;

    // Has to run before merge(), which adds the id: afterwards contains() would be true and the
    // clock would not be read. A repeat of a merged message keeps the earlier time.
    if (const std::string* id = json_text_member(message, "id"); id && !m_output.message_usage.contains(*id))
        m_output.last_message_ms = m_clock ? m_clock() : now_ms();
    m_output.message_usage.merge(message);

    // Tools of our own server arrive as "mcp__brelvane__" plus their name, so
    // "mcp__brelvane__search" is reported as "search". Other names, such as "Read", are passed on
    // unchanged.
    static const std::string tool_prefix = fmt::format("mcp__{}__", kClaudeToolServer);
    for (const auto& block : *content) {
        const std::string* kind = json_text_member(block, "type");
        if (!kind)
            continue;
        if (*kind == "text") {
            const std::string* text = json_text_member(block, "text");
            if (!text || trim_white_space(*text).empty())
                continue;
            // The separator is part of the event's text, so a listener that joins the pieces gets
            // the reply exactly: "A", then "\n\nB". Blank blocks are skipped before this point and
            // so add no empty paragraph.
            std::string piece = m_output.reply.empty() ? *text : "\n\n" + *text;
            m_output.reply += piece;
            m_events(TurnText { std::move(piece) });
        } else if (*kind == "tool_use") {
            const std::string* name = json_text_member(block, "name");
            if (!name)
                continue;
            std::string_view shown = *name;
            if (shown.starts_with(tool_prefix))
                shown.remove_prefix(tool_prefix.size());
            m_events(TurnTool { std::string(shown) });
        }
    }
}

void ClaudeStreamHandler::handle_init(const json& line)
{
    m_output.init_seen = true;
    // Cleared first, so that a later init line which does not list the server cannot leave an
    // older status behind.
    m_output.mcp_status.clear();
    if (const json* servers = json_member(line, "mcp_servers"); servers && servers->is_array()) {
        for (const auto& server : *servers) {
            const std::string* name = json_text_member(server, "name");
            if (!name || *name != kClaudeToolServer)
                continue;
            // A status that is not text is kept as its JSON text: null becomes "null", which
            // counts as not connected, while an empty string means not listed. The replace handler
            // keeps dump() from throwing on invalid UTF-8.
            if (const json* status = json_member(server, "status"))
                m_output.mcp_status = status->is_string() ? status->get<std::string>()
                                                          : status->dump(-1, ' ', false, json::error_handler_t::replace);
            break;
        }
    }
    if (m_session_on_init)
        m_events(*m_session_on_init);
}

void ClaudeStreamHandler::handle_rate_limit(const json& line)
{
    // The newest line tells the current window; one without a time clears an
    // older window's.
    const json* info = json_member(line, "rate_limit_info");
    m_output.rate_limit_resets_at = info ? claude_counter_at(*info, "resetsAt") : 0;
}

// ---------------------------------------------------------------------------
// The outcome

namespace {

const RE2& signed_out_re()
{
    // Compiled once, on first use. Matching does not change an RE2 object, so all threads can
    // share this one.
    static const RE2 re("(?i)not logged in|please run /login|invalid api key|authentication|oauth");
    return re;
}

const RE2& usage_limit_re()
{
    // Consulted only when the run does not count as signed out, so a text that matches both
    // patterns is a usage limit only if the status was 429.
    static const RE2 re("(?i)usage limit|rate limit|limit reached|resets? at");
    return re;
}

const RE2& reset_time_re()
{
    // Takes a bar followed by exactly ten digits, as in "|1700000000"; an eleventh digit breaks
    // the word boundary and there is no match. The capture is therefore short enough for stoull()
    // and for the multiplication by 1000.
    static const RE2 re(R"(\|(\d{10})\b)");
    return re;
}

// Only the agent's own refusal of an unknown session: a lock error or a crash
// trace that merely mentions a session must not make the chat start over.
const RE2& refused_session_re()
{
    static const RE2 re("(?i)no conversation found");
    return re;
}

// classify_claude_outcome() sets signed_out by finding "not signed in" in the sentence, so a
// rewording has to keep those words.
constexpr std::string_view kSignedOutSentence
    = "Claude Code is not signed in. Open Brelvane Desktop and sign in to Claude again.";
constexpr std::string_view kRelaySentence = "Claude Code could not reach the Brelvane relay. Check Brelvane "
                                            "Desktop's connection, then send the message again.";
constexpr std::string_view kStepLimitSentence = "Claude Code stopped: the turn reached its step limit.";

bool found(const RE2& re, std::string_view text) { return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re); }

// The result's "api_error_status" when it is a whole number.
std::optional<int64_t> api_error_status(const json& result)
{
    // A missing, fractional or textual status counts as none: 429 is taken, "429" is not, and the
    // wording decides instead.
    const json* status = json_member(result, "api_error_status");
    if (!status || !status->is_number_integer())
        return std::nullopt;
    // An unsigned value past the signed range wraps to a negative one, which
    // names no status.
    return status->get<int64_t>();
}

uint64_t seconds_to_ms(uint64_t seconds)
{
    // Compares before multiplying, since the seconds come from the agent's JSON and may already be
    // saturated. 1700000000 becomes 1700000000000, and 0 stays 0.
    return seconds > std::numeric_limits<uint64_t>::max() / 1000 ? std::numeric_limits<uint64_t>::max() : seconds * 1000;
}

std::string last_line(std::string_view text)
{
    // Trimmed first, or a closing newline would make the last line empty: "a\nb\n" gives "b".
    // Blank text gives an empty string.
    std::string_view trimmed = trim_white_space(text);
    size_t newline = trimmed.rfind('\n');
    return std::string(newline == std::string_view::npos ? trimmed : trimmed.substr(newline + 1));
}

}  // namespace

bool claude_refused_session(std::string_view error_text) { return found(refused_session_re(), error_text); }

// The reply is handed over on success only. Every other path, a run without a result line
// included, ends in an error sentence, and the limited and signed_out flags are read back from
// that sentence.
TurnOutcome classify_claude_outcome(const ClaudeRunOutput& run, std::optional<TurnUsage> usage)
{
    TurnOutcome outcome;
    outcome.usage = std::move(usage);
    const json* result = run.result ? &*run.result : nullptr;
    const std::string* subtype = result ? json_text_member(*result, "subtype") : nullptr;
    if (result) {
        const json* is_error = json_member(*result, "is_error");
        // Both signs have to agree: a "success" result with is_error true is a failure, and so is
        // another subtype with is_error false. A missing is_error counts as false.
        bool failed = is_error && is_error->is_boolean() && is_error->get<bool>();
        if (!failed && subtype && *subtype == "success") {
            outcome.reply = run.reply;
            return outcome;
        }
    }

    const std::string* result_member = result ? json_text_member(*result, "result") : nullptr;
    std::string_view result_text = result_member ? std::string_view(*result_member) : std::string_view();
    // The newline keeps the end of one text from joining the start of the other, so a reset time
    // that closes the result still meets its word boundary.
    std::string combined = fmt::format("{}\n{}", result_text, run.error_text);

    // The HTTP status the agent got decides before its wording, which changes
    // between versions: a 429 answered an accepted credential.
    std::optional<int64_t> status = result ? api_error_status(*result) : std::nullopt;
    // An empty optional is unequal to both numbers, so without a status the wording decides. 401
    // is enough by itself, and 429 rules this case out even if the text mentions authentication.
    bool signed_out = status == 401 || (status != 429 && found(signed_out_re(), combined));
    bool limited = !signed_out && (status == 429 || found(usage_limit_re(), combined));

    std::string sentence;
    if (signed_out) {
        sentence = kSignedOutSentence;
    } else if (limited) {
        std::string detail;
        if (result_member)
            detail = fmt::format(" ({})", truncate_chars(trim_white_space(result_text), 200));
        sentence = fmt::format("Your Claude plan's usage limit was reached{}.", detail);
    } else if (run.init_seen && !run.mcp_status.empty() && run.mcp_status != "connected") {
        // An empty status, meaning the server was not listed, is not taken for a connection
        // problem and falls through to the later cases.
        sentence = kRelaySentence;
    } else if (subtype && *subtype == "error_max_turns") {
        sentence = kStepLimitSentence;
    } else {
        // The detail falls back from the result's text to the last line of standard error, then to
        // the exit code, so the sentence does not end in nothing.
        std::string detail(trim_white_space(result_text));
        if (detail.empty())
            detail = last_line(run.error_text);
        if (detail.empty())
            detail = run.exited ? fmt::format("exit code {}", run.exit_code) : std::string("exit code null");
        sentence = fmt::format("Claude Code stopped with an error: {}", truncate_chars(detail, 300));
    }

    // Follows the wording, so this phrase and the usage limit sentence above have to change
    // together.
    outcome.limited = sentence.find("usage limit was reached") != std::string::npos;
    if (outcome.limited) {
        std::string digits;
        // A time in the text wins over the one from the rate-limit line. Both are turned from
        // seconds into milliseconds; if neither was told, reset_at is 0.
        if (RE2::PartialMatch(combined, reset_time_re(), &digits))
            outcome.reset_at = std::stoull(digits) * 1000;
        else
            outcome.reset_at = seconds_to_ms(run.rate_limit_resets_at);
    }
    outcome.signed_out = sentence.find("not signed in") != std::string::npos;
    outcome.error = std::move(sentence);
    return outcome;
}

// ---------------------------------------------------------------------------
// Usage of a turn

std::optional<TurnUsage> claude_turn_usage(
    const ClaudeRunOutput& run, std::vector<json> compaction_iterations, std::string_view request_model)
{
    const json* result = run.result ? &*run.result : nullptr;
    const json* result_usage = result ? json_member(*result, "usage") : nullptr;
    // Anything but an object is treated as missing, so the lookups below need no check of their
    // own.
    if (result_usage && !result_usage->is_object())
        result_usage = nullptr;

    std::vector<json> iterations;
    iterations.reserve(run.message_usage.entries().size());
    for (const auto& [id, usage] : run.message_usage.entries())
        iterations.push_back(usage);
    // No message was counted, so the result's own totals stand in as one iteration under the
    // requested model.
    if (iterations.empty() && result_usage) {
        json single = { { "model", std::string(request_model) } };
        for (auto key : kCounterKeys)
            single[std::string(key)] = claude_counter_at(*result_usage, key);
        iterations.push_back(std::move(single));
    }
    if (const json* reported = result_usage ? json_member(*result_usage, "output_tokens") : nullptr;
        reported && !iterations.empty()) {
        uint64_t total = claude_counter(*reported);
        uint64_t sum = 0;
        for (const auto& iteration : iterations)
            sum = saturating_add(sum, claude_counter_at(iteration, "output_tokens"));
        // The shortfall goes to the newest iteration so that the sum meets the reported total:
        // messages of 5 and 120 with a total of 200 make the last one 195. A sum at or above the
        // total changes nothing. The newest counter is part of sum, so the addition cannot pass
        // total.
        if (sum < total) {
            json& newest = iterations.back();
            newest["output_tokens"] = claude_counter_at(newest, "output_tokens") + (total - sum);
        }
    }

    if (iterations.empty()) {
        // Without messages or result usage only the compaction's share is left. run_claude_turn()
        // gets here with an empty run when the turn is stopped during compaction.
        if (compaction_iterations.empty())
            return std::nullopt;
        TurnUsage usage;
        const std::string* model = json_text_member(compaction_iterations.front(), "model");
        usage.model = model && !model->empty() ? *model : std::string(request_model);
        usage.iterations = std::move(compaction_iterations);
        return usage;
    }

    TurnUsage usage;
    const std::string* model = json_text_member(iterations.front(), "model");
    // Copied now because model points into iterations, whose elements are moved out below. The
    // main run names the turn's model even when compaction iterations come first in the list.
    usage.model = model && !model->empty() ? *model : std::string(request_model);
    if (result) {
        const json* model_usage = json_member(*result, "modelUsage");
        usage.model_usage = model_usage && model_usage->is_object() ? *model_usage : json::object();
        if (const json* cost = json_member(*result, "total_cost_usd"); cost && cost->is_number())
            usage.cost_usd = cost->get<double>();
        usage.num_turns = claude_counter_at(*result, "num_turns");
    }
    usage.iterations = std::move(compaction_iterations);
    usage.iterations.insert(usage.iterations.end(), std::make_move_iterator(iterations.begin()),
        std::make_move_iterator(iterations.end()));
    return usage;
}

std::vector<json> claude_compaction_iterations(
    const std::optional<json>& result, const std::optional<ClaudeSessionRecord>& before)
{
    // Each pair holds the key to write, spelled as in a message's usage, and then the key to read
    // from modelUsage.
    static constexpr std::pair<std::string_view, std::string_view> kFields[] = {
        { "input_tokens", "inputTokens" },
        { "cache_read_input_tokens", "cacheReadInputTokens" },
        { "cache_creation_input_tokens", "cacheCreationInputTokens" },
        { "output_tokens", "outputTokens" },
    };
    static constexpr std::pair<std::string_view, std::string_view> kCreation[] = {
        { "ephemeral_5m_input_tokens", "cacheCreationEphemeral5mInputTokens" },
        { "ephemeral_1h_input_tokens", "cacheCreationEphemeral1hInputTokens" },
    };

    std::vector<json> iterations;
    const json* model_usage = result ? json_member(*result, "modelUsage") : nullptr;
    if (!model_usage || !model_usage->is_object())
        return iterations;
    for (const auto& item : model_usage->items()) {
        const std::string& model = item.key();
        const json& entry = item.value();
        if (!entry.is_object())
            continue;
        const json* earlier = before ? json_member(before->model_usage, model) : nullptr;
        // modelUsage includes what the session used before, so this run's share is the difference:
        // 1500 now and 1200 recorded give 300. A figure at or below the recorded one gives 0
        // instead of wrapping, and a model without a record counts in full.
        auto since = [&](std::string_view key) {
            uint64_t now = claude_counter_at(entry, key);
            const json* old = earlier ? json_member(*earlier, key) : nullptr;
            uint64_t then = old && old->is_number() ? claude_counter(*old) : 0;
            return now > then ? now - then : 0;
        };
        // A model whose figures did not move still gets an iteration, filled with zeros.
        json iteration = { { "model", model } };
        for (auto [out, in] : kFields)
            iteration[std::string(out)] = since(in);
        json creation = json::object();
        for (auto [out, in] : kCreation)
            creation[std::string(out)] = since(in);
        iteration["cache_creation"] = std::move(creation);
        iterations.push_back(std::move(iteration));
    }
    return iterations;
}

}  // namespace brelvane
