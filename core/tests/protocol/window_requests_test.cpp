/*
 * Checks both ends of the request lines that carry commands out of the window. RequestWriter takes
 * a list of pending commands, numbers them and passes each as one JSON line to a function that
 * sends it, and parse_request turns a line back into an id and a command. One test sends a command
 * of every kind through a real pipe and compares what arrives. The others fix the exact text, the
 * numbering across calls and the lines that the reader takes or refuses. The writer keeps its
 * counter and the id of the latest pair command between calls, so the order of calls decides the
 * expected ids.
 */
#include "base/files.h"
#include "protocol/window_requests.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace brelvane;

namespace {

// One command of every kind, with every field of it set to something that
// tells it apart.
std::vector<Command> every_command()
{
    std::vector<Command> commands;
    // Goes through the kinds by number, which needs them to run from 0 to kCommandKinds - 1
    // without gaps.
    for (size_t i = 0; i < kCommandKinds; ++i) {
        Command c;
        c.kind = static_cast<CommandKind>(i);
        // Kinds that reach the default carry no field. A new kind with fields needs a case here,
        // or it goes through the round trip with all of them empty.
        switch (c.kind) {
        case CommandKind::selectAgent:
        case CommandKind::addAccount:
        case CommandKind::updateAgent:
        case CommandKind::cancelAgentUpdate:
            c.provider = "codex";
            break;
        case CommandKind::setModelEnabled:
            c.provider = "claude";
            c.model = "opus/4";
            c.enabled = true;
            break;
        case CommandKind::setDefaultModel:
            c.provider = "antigravity";
            c.model = "m\u00e9";
            break;
        case CommandKind::useAccount:
        case CommandKind::removeAccount:
            c.provider = "codex";
            // The quote, like the tab, line break and backslash further down, has to be escaped to
            // survive the trip.
            c.account = "a\"b";
            break;
        case CommandKind::setSwitchAtLimit:
            c.on = true;
            break;
        case CommandKind::sendSignInCode:
            c.code = "12\t34";
            break;
        case CommandKind::pair:
            // The line break inside the text must not appear bare in the output, since the reading
            // side splits at line breaks.
            c.text = "{\"relay\":\"wss://r\"}\n";
            break;
        case CommandKind::connectWithBrowser:
            c.staging = true;
            break;
        case CommandKind::updateSettings:
            // A given false beside an autostart that is left absent: the reader has to keep the
            // two apart.
            c.onboarded = false;
            break;
        case CommandKind::stopTurn:
            c.key = "site|12";
            break;
        case CommandKind::openExternal:
            c.url = "https://example.com/?a=1&b=\\";
            break;
        default:
            break;
        }
        commands.push_back(c);
    }
    return commands;
}

// Reads until the other side is closed. On a pipe that happens only when no write end is open any
// more, so the caller has to close its own first.
std::string read_all(int fd)
{
    std::string all;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        all.append(buffer, static_cast<size_t>(got));
    return all;
}

}  // namespace

TEST(WindowRequests, EveryCommandWrittenThenReadBack)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    std::vector<Command> outgoing = every_command();
    // A copy, because write_pending empties the list it is given.
    const std::vector<Command> sent = outgoing;
    RequestWriter writer;
    bool written = writer.write_pending(outgoing, [&](std::string_view line) {
        // A short write counts as a failure. Nobody reads while this runs, so all the lines
        // together must fit in the pipe's buffer; otherwise the write would block for good.
        return ::write(write_end.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
    });
    EXPECT_TRUE(written);
    EXPECT_TRUE(outgoing.empty());
    // Without this, read_all below would wait forever for an end that the test itself holds back.
    write_end.reset();

    std::string all = read_all(read_end.get());
    std::vector<Request> read;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        // The last line must end with a line break too, not only those in between.
        ASSERT_NE(end, std::string::npos);
        // The line break is left out of what the parser gets.
        auto request = parse_request(std::string_view(all).substr(start, end - start));
        ASSERT_TRUE(request) << all.substr(start, end - start) << ": " << request.error().message;
        read.push_back(*request);
        start = end + 1;
    }
    ASSERT_EQ(read.size(), kCommandKinds);
    for (size_t i = 0; i < read.size(); ++i) {
        // Ids start at 1 and follow the order of the list.
        EXPECT_EQ(read[i].id, i + 1);
        EXPECT_EQ(read[i].command, sent[i]) << command_tag(sent[i].kind);
    }
    EXPECT_EQ(writer.next_id(), kCommandKinds + 1);
    // The pair command is at index 13 of the list, so it was sent with id 14.
    EXPECT_EQ(writer.pair_id(), uint64_t(14));
}

TEST(WindowRequests, GoldenLines)
{
    // Which members are written depends on the kind alone: useAccount has a provider and an
    // account, while unpair below has nothing but its tag.
    Command use { .kind = CommandKind::useAccount, .provider = "codex", .account = "work" };
    EXPECT_EQ(request_json(12, use), R"({"id":12,"cmd":"useAccount","provider":"codex","account":"work"})");
    Command settings { .kind = CommandKind::updateSettings, .autostart = true };
    // Both settings are written even when only one is set, the absent one as null, which the
    // reader takes as absent.
    EXPECT_EQ(request_json(4, settings), R"({"id":4,"cmd":"updateSettings","onboarded":null,"autostart":true})");
    EXPECT_EQ(request_json(1, Command { .kind = CommandKind::unpair }), R"({"id":1,"cmd":"unpair"})");
    Command model { .kind = CommandKind::setModelEnabled, .provider = "p", .model = "m", .enabled = false };
    EXPECT_EQ(request_json(2, model), R"({"id":2,"cmd":"setModelEnabled","provider":"p","model":"m","enabled":false})");
    // A pasted text that is not UTF-8 is still written as a readable line.
    Command pair { .kind = CommandKind::pair, .text = "tok\xff" };
    EXPECT_EQ(request_json(3, pair), "{\"id\":3,\"cmd\":\"pair\",\"text\":\"tok\xEF\xBF\xBD\"}");
    // The reader refuses a line with a raw \xff in it, so this holds only because the writer
    // replaced the byte.
    EXPECT_TRUE(parse_request(request_json(3, pair)));
}

TEST(WindowRequests, NumberingPairIdSmokeModeAndFailedWrites)
{
    std::vector<std::string> lines;
    auto keep = [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    };
    RequestWriter writer;
    // Two pair commands around another one show that pair_id follows the latest, 3, and does not
    // stay at the first, 1.
    std::vector<Command> outgoing { Command { .kind = CommandKind::pair, .text = "a" },
        Command { .kind = CommandKind::reconnect }, Command { .kind = CommandKind::pair, .text = "b" } };
    writer.write_pending(outgoing, keep);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "{\"id\":1,\"cmd\":\"pair\",\"text\":\"a\"}\n");
    EXPECT_EQ(lines[1], "{\"id\":2,\"cmd\":\"reconnect\"}\n");
    EXPECT_EQ(writer.pair_id(), uint64_t(3));

    // A failed write is reported; the rest are still numbered and written.
    int calls = 0;
    // These continue the numbering of the same writer as 4 and 5.
    outgoing = { Command { .kind = CommandKind::signIn }, Command { .kind = CommandKind::cancelSignIn } };
    EXPECT_FALSE(writer.write_pending(outgoing, [&](std::string_view line) {
        lines.emplace_back(line);
        // Fails the first call only. The result must be false even though the last write
        // succeeded.
        return ++calls != 1;
    }));
    EXPECT_EQ(lines.back(), "{\"id\":5,\"cmd\":\"cancelSignIn\"}\n");

    // In this mode the commands are thrown away: the list is emptied and success is reported, but
    // no line is written, no id is used up and no pair id is remembered.
    RequestWriter smoke(true);
    lines.clear();
    outgoing = { Command { .kind = CommandKind::pair, .text = "a" } };
    EXPECT_TRUE(smoke.write_pending(outgoing, keep));
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(outgoing.empty());
    EXPECT_EQ(smoke.next_id(), 1u);
    EXPECT_FALSE(smoke.pair_id());
}

TEST(WindowRequests, WhatTheReaderTakesAndRefuses)
{
    struct Case {
        std::string line;
        // Absent when the line has to be refused.
        std::optional<Request> read;
    };
    auto req = [](uint64_t id, Command c) { return std::optional<Request>(Request { id, std::move(c) }); };
    const std::optional<Request> dropped;
    // The order of members does not matter and unknown ones are skipped, as is a provider on a
    // kind that has none. A field the kind needs must be there with the right type, and only the
    // two settings may be null or missing. The tag may also be given as the number of its kind,
    // from 0 to 25, but 16.0 and 26 are refused. Names must match exactly, so "Unpair" and "unpair
    // " fail. Ids cover the full 64 bits, 0 included.
    const std::vector<Case> cases = {
        { R"({"cmd":"reconnect","id":3})", req(3, { .kind = CommandKind::reconnect }) },
        { R"({"id":3,"cmd":"reconnect"})", req(3, { .kind = CommandKind::reconnect }) },
        { R"(  {"id":3,"cmd":"reconnect"}  )", req(3, { .kind = CommandKind::reconnect }) },
        { R"({"id":3,"cmd":"refreshAgent","provider":"codex"})", req(3, { .kind = CommandKind::refreshAgent }) },
        { R"({"id":3,"cmd":"selectAgent"})", dropped },
        { R"({"id":3,"cmd":"selectAgent","provider":null})", dropped },
        { R"({"id":3,"cmd":"selectAgent","provider":5})", dropped },
        { R"({"id":3,"cmd":"selectAgent","provider":"a","provider":"b"})", dropped },
        { R"({"id":3,"cmd":"selectAgent","provider":"a","other":[1,{}]})",
            req(3, { .kind = CommandKind::selectAgent, .provider = "a" }) },
        { R"({"id":3,"cmd":"updateSettings"})", req(3, { .kind = CommandKind::updateSettings }) },
        { R"({"id":3,"cmd":"updateSettings","autostart":true})",
            req(3, { .kind = CommandKind::updateSettings, .autostart = true }) },
        { R"({"id":3,"cmd":"updateSettings","onboarded":null,"autostart":false})",
            req(3, { .kind = CommandKind::updateSettings, .autostart = false }) },
        { R"({"id":3,"cmd":"updateSettings","onboarded":"yes"})", dropped },
        { R"({"id":3,"cmd":"updateSettings","onboarded":true,"onboarded":true})", dropped },
        { R"({"id":3,"cmd":"setSwitchAtLimit","on":null})", dropped },
        { R"({"id":3,"cmd":"setSwitchAtLimit","on":1})", dropped },
        { R"({"id":3,"cmd":"connectWithBrowser","staging":false})",
            req(3, { .kind = CommandKind::connectWithBrowser }) },
        { R"({"id":-1,"cmd":"unpair"})", dropped },
        { R"({"id":1.5,"cmd":"unpair"})", dropped },
        { R"({"id":1e2,"cmd":"unpair"})", dropped },
        { R"({"id":"1","cmd":"unpair"})", dropped },
        { R"({"id":null,"cmd":"unpair"})", dropped },
        { R"({"id":18446744073709551616,"cmd":"unpair"})", dropped },
        { R"({"id":18446744073709551615,"cmd":"unpair"})",
            req(18446744073709551615u, { .kind = CommandKind::unpair }) },
        { R"({"id":0,"cmd":"unpair"})", req(0, { .kind = CommandKind::unpair }) },
        { R"({"id":1,"id":1,"cmd":"unpair"})", dropped },
        { R"({"cmd":"unpair"})", dropped },
        { R"({"id":3})", dropped },
        { R"({"id":3,"cmd":"unpair","cmd":"unpair"})", dropped },
        { R"({"id":3,"cmd":"Unpair"})", dropped },
        { R"({"id":3,"cmd":"unpair "})", dropped },
        { R"({"id":3,"cmd":null})", dropped },
        { R"({"id":3,"cmd":16})", req(3, { .kind = CommandKind::unpair }) },
        { R"({"id":3,"cmd":0,"provider":"x"})", req(3, { .kind = CommandKind::selectAgent, .provider = "x" }) },
        { R"({"id":3,"cmd":25,"provider":"x"})",
            req(3, { .kind = CommandKind::cancelAgentUpdate, .provider = "x" }) },
        { R"({"id":3,"cmd":26})", dropped },
        { R"({"id":3,"cmd":-1})", dropped },
        { R"({"id":3,"cmd":16.0})", dropped },
        { R"([3,"unpair"])", dropped },
        { R"({"id":3,"cmd":"unpair"}{"id":4,"cmd":"unpair"})", dropped },
        { R"({"id":3,"cmd":"unpair"} x)", dropped },
        { "", dropped },
        { "quit", dropped },
        { "{\"id\":3,\"cmd\":\"pair\",\"text\":\"\xff\"}", dropped },
        { "{\"id\":3,\"deep\":" + std::string(200, '[') + std::string(200, ']') + ",\"cmd\":\"unpair\"}", dropped },
        { "{\"id\":3,\"deep\":" + std::string(100, '[') + std::string(100, ']') + ",\"cmd\":\"unpair\"}",
            req(3, { .kind = CommandKind::unpair }) },
    };
    for (const Case& c : cases) {
        auto read = parse_request(c.line);
        EXPECT_EQ(read.has_value(), c.read.has_value()) << c.line << (read ? "" : ": " + read.error().message);
        // Only compared when both exist; a difference in that was already reported above.
        if (read && c.read) {
            EXPECT_EQ(*read, *c.read) << c.line;
        }
    }
}
