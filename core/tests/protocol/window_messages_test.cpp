/*
 * Pins the JSON lines that carry state, replies and focus to the window, and the reader that takes
 * them back. Messages are built in C++, turned into text by to_window_json and compared with exact
 * lines, or handed on to parse_to_window and compared with what went in. Hand-written lines then
 * probe what the reader accepts, refuses and fills in by itself. state_line and kEmptyHost supply
 * the host's part of a state, without which the reader refuses the line. The last test covers
 * batch_window_texts, which thins out a queue of lines already written.
 */
#include "base/utf8.h"
#include "host/snapshot_json.h"
#include "protocol/window_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brelvane;

namespace {

// The host's members of an empty host snapshot, each led by ",".
const std::string kEmptyHost = R"(,"agent":{"id":"","label":"","vendor":"","account":"","docsUrl":"",)"
                               R"("installCommand":"","checked":false,"path":"","version":"","auth":null,"error":"",)"
                               R"("ready":false},"agents":[],"relay":{"state":"idle","error":"","agent":null,)"
                               R"("tabs":[]},"turns":[],"recent":[],"log":[])";

// A state line whose snapshot holds `own` (members, or nothing) and then the
// empty host's members.
std::string state_line(std::string own)
{
    // The tables write each member with a comma after it. The last comma goes, because kEmptyHost
    // brings its own in front: "update":{}, becomes "update":{} and is followed by ,"agent":….
    if (own.ends_with(','))
        own.pop_back();
    std::string host = kEmptyHost;
    // With no members before it the host's leading comma would come right after the brace, as in
    // {"state":{,"agent", which is not JSON.
    if (own.empty())
        host.erase(0, 1);
    // The text in front of the snapshot is 9 characters long and one brace follows it. The
    // substr(9) and size() - 10 calls of the reader's table depend on both.
    return "{\"state\":{" + own + host + "}}";
}

std::string json(const ToWindow& message) { return to_window_json(message); }

// The state form owns its snapshot through a pointer. The snapshot is taken by value, so a test
// that passes a variable keeps its own copy to compare with later.
ToWindow state_of(Snapshot snapshot) { return ToWindow { ToWindow::State { std::make_unique<Snapshot>(std::move(snapshot)) } }; }

// A snapshot with values that differ from the defaults in every group. The groups are filled by
// position, so a field added or moved in one of those structs shifts the values here.
Snapshot full_snapshot()
{
    Snapshot s;
    // The four flags are not all alike: only autostart is false, so writing it under a neighbour's
    // key changes the golden line.
    s.app = AppInfo { "1.4.2", "linux", true, false, true, true };
    s.pairing = PairingInfo { true, "wss://relay.example/ws", false, BrowserConnect { true, "https://x/a?b=1", "" } };
    // The line break has to leave as the two characters \n, since a message is one line. The
    // negative code shows that the sign is kept.
    s.install = InstallInfo { false, "done\n", -2 };
    s.login = LoginInfo { true, "https://login", "tail", "bad code", true, "second" };
    s.update = UpdateInfo { "downloading", "1.5.0", 42 };
    s.account_error = "No account.";
    // The text comes first here, but the written form puts "time" before "text".
    s.host.log.push_back(LogEntry { "Codex: started.", 17 });
    return s;
}

}  // namespace

TEST(WindowMessages, GoldenLines)
{
    EXPECT_EQ(json(ToWindow { ToWindow::Reply { 7, PairResult { true, "" } } }),
        R"({"reply":7,"result":{"ok":true,"error":""}})");
    // The largest 64-bit id has to come out digit for digit. Passed through a double it would be
    // rounded to 18446744073709551616.
    EXPECT_EQ(json(ToWindow { ToWindow::Reply { 18446744073709551615u, PairResult { false, "Refused." } } }),
        R"({"reply":18446744073709551615,"result":{"ok":false,"error":"Refused."}})");
    EXPECT_EQ(json(ToWindow { ToWindow::Focus { true } }), R"({"focus":true})");

    std::string host = kEmptyHost;
    // The searched text is 8 characters long, which is the count given to replace. It occurs once
    // in kEmptyHost, at the end. If it were not found, replace would throw rather than leave the
    // log empty.
    host.replace(host.find(R"("log":[])"), 8, R"("log":[{"time":17,"text":"Codex: started."}])");
    // The order of the keys is part of what is compared: the window's own groups first, then the
    // host's members, whose text starts with the comma needed after accountError.
    EXPECT_EQ(json(state_of(full_snapshot())),
        R"({"state":{"app":{"version":"1.4.2","platform":"linux","onboarded":true,"autostart":false,"keyStore":true,)"
        R"("switchAtLimit":true},"pairing":{"paired":true,"relayUrl":"wss://relay.example/ws","staging":false,)"
        R"("browser":{"running":true,"url":"https://x/a?b=1","error":""}},"install":{"running":false,"log":"done\n",)"
        R"("code":-2},"login":{"running":true,"url":"https://login","log":"tail","error":"bad code","adding":true,)"
        R"("added":"second"},"update":{"status":"downloading","version":"1.5.0","percent":42},)"
        R"("accountError":"No account.")"
            + host + "}}");

    // Defaults are written too; an absent exit code is null.
    EXPECT_EQ(json(state_of(Snapshot {})),
        state_line(R"("app":{"version":"","platform":"","onboarded":false,"autostart":false,"keyStore":false,)"
                   R"("switchAtLimit":false},"pairing":{"paired":false,"relayUrl":"","staging":false,)"
                   R"("browser":{"running":false,"url":"","error":""}},"install":{"running":false,"log":"",)"
                   R"("code":null},"login":{"running":false,"url":"","log":"","error":"","adding":false,)"
                   R"("added":""},"update":{"status":"off","version":"","percent":0},"accountError":"")"));
}

// Drives write_str_field directly, without a message around it, so that each escape is seen alone.
TEST(WindowMessages, TextEscapes)
{
    struct Case {
        std::string text;
        std::string written;
    };
    const std::vector<Case> cases = {
        { "say \"hi\" \\ there", R"("say \"hi\" \\ there")" },
        { "\b\t\n\f\r", R"("\b\t\n\f\r")" },
        { std::string("\x00\x01\x0b\x1b\x1f", 5), R"("\u0000\u0001\u000b\u001b\u001f")" },
        // "/" and DEL stay as they are, and so does every non-ASCII character.
        { "a/b\x7f", "\"a/b\x7f\"" },
        { "é € \xF0\x9F\x98\x80", "\"é € \xF0\x9F\x98\x80\"" },
        // Bytes that are not UTF-8 become U+FFFD.
        { "ok\xff\xfe!", "\"ok\xEF\xBF\xBD\xEF\xBF\xBD!\"" },
        { "cut \xE2\x82", "\"cut \xEF\xBF\xBD\"" },
    };
    for (const Case& c : cases) {
        std::string out;
        // Each case starts a new writer on an empty text, so the field is the first one and no
        // comma is written before it.
        JsonObjectWriter w { out };
        write_str_field(w, "k", c.text);
        EXPECT_EQ(out, "\"k\":" + c.written) << c.written;
    }
}

TEST(WindowMessages, ObjectWriterHelpers)
{
    // The writer adds members and the commas between them, but no braces; both are put on by the
    // test.
    std::string out = "{";
    JsonObjectWriter w { out };
    write_u64_field(w, "id", 12);
    write_cmd_tag(w, "updateSettings");
    // An absent optional is written as null and its key stays in the line, which the expected text
    // below shows for "onboarded".
    write_opt_bool_field(w, "onboarded", std::nullopt);
    write_opt_bool_field(w, "autostart", true);
    write_bool_field(w, "x", false);
    write_str_field(w, "y", "");
    out += '}';
    EXPECT_EQ(out, R"({"id":12,"cmd":"updateSettings","onboarded":null,"autostart":true,"x":false,"y":""})");
}

// Compares whole snapshots, so a field that is written but not read, or the other way round, shows
// up as long as its value differs from the default.
TEST(WindowMessages, WrittenThenReadGivesTheMessageBack)
{
    Snapshot snapshot = full_snapshot();
    // The absent code travels as null and must come back as absent, not as 0.
    snapshot.install.code = std::nullopt;
    auto read = parse_to_window(json(state_of(snapshot)));
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(read->is_state());
    // The snapshots are compared, not the pointers to them, which differ after a round trip.
    EXPECT_EQ(*std::get<ToWindow::State>(read->form).snapshot, snapshot);

    // The ends of both ranges, -2147483648 and 4294967295, must pass the reader's range checks
    // unchanged.
    snapshot.install.code = INT32_MIN;
    snapshot.update.percent = UINT32_MAX;
    read = parse_to_window(json(state_of(snapshot)));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*std::get<ToWindow::State>(read->form).snapshot, snapshot);

    read = parse_to_window(json(ToWindow { ToWindow::Reply { 9, PairResult { false, "No \"token\"." } } }));
    ASSERT_TRUE(read);
    // Refers into `read`, so `read` must not be assigned again while `reply` is in use.
    const auto& reply = std::get<ToWindow::Reply>(read->form);
    EXPECT_EQ(reply.reply, 9u);
    EXPECT_EQ(reply.result, (PairResult { false, "No \"token\"." }));
}

// Texts from outside (agent output, relay fields, paths) may hold bytes that
// are not UTF-8; the state must still be a line the window reads, or the
// window would close on it.
TEST(WindowMessages, InvalidUtf8InAStateStillGivesAReadableLine)
{
    // The bad bytes differ in kind and place: bytes that occur nowhere in UTF-8, a lead byte
    // followed by "(", a lone continuation byte and a character cut short. Two of the texts belong
    // to the window's own groups and two to the host.
    Snapshot snapshot;
    snapshot.login.log = "progress \xff\xfe done";
    snapshot.account_error = "/home/u/\xC3(bad";
    snapshot.host.log.push_back(LogEntry { "agent said \x80", 1 });
    snapshot.host.relay.error = "\xE2\x82";
    std::string line = json(state_of(snapshot));
    // Checked on the whole line, so a bad byte let through by any of the fields would be found
    // here.
    EXPECT_TRUE(is_valid_utf8(line));
    auto read = parse_to_window(line);
    ASSERT_TRUE(read) << read.error().message;
    const Snapshot& back = *std::get<ToWindow::State>(read->form).snapshot;
    // These two expect whatever lossy_utf8 gives, which ties the writer to that function. The two
    // after them spell out the bytes, so a mistake shared by both would still be noticed.
    EXPECT_EQ(back.login.log, lossy_utf8(snapshot.login.log));
    EXPECT_EQ(back.account_error, lossy_utf8(snapshot.account_error));
    EXPECT_EQ(back.host.log.at(0).text, "agent said \xEF\xBF\xBD");
    EXPECT_EQ(back.host.relay.error, "\xEF\xBF\xBD");
}

TEST(WindowMessages, WhatTheReaderTakesAndRefuses)
{
    // `none` stands for a line the reader refuses; the others name the form it was read as.
    enum Kind { none, state, reply, focus };
    struct Case {
        std::string name;
        std::string line;
        Kind kind;
    };
    // Bare nested arrays, put under an unknown key of the snapshot. They show that the depth limit
    // holds for skipped values too: 120 levels pass and 130 do not.
    const std::string deep_ok = std::string(120, '[') + std::string(120, ']');
    const std::string too_deep = std::string(130, '[') + std::string(130, ']');
    // The host's keys are required, while the window's own groups and their members may be left
    // out. A null is refused except for the exit code, a key given twice is refused and an unknown
    // one is skipped. Whole numbers must be written as such, so 5.0 and 1e2 fail, and ranges are
    // exact: percent 4294967295 passes and 4294967296 does not. An array is read by position and
    // may be short where defaults exist, but not too long. When state and focus are both present,
    // state wins.
    const std::vector<Case> cases = {
        { "empty state", state_line(""), state },
        { "no host keys", R"({"state":{}})", none },
        { "a host key missing", R"({"state":{"agent":[],"relay":{}}})", none },
        { "state and focus", R"({"focus":true,"state":)" + state_line("").substr(9), state },
        { "state not an object", R"({"state":[]})", none },
        { "state as an array of one", "[" + state_line("").substr(9, state_line("").size() - 10) + "]", state },
        { "reply with empty result", R"({"reply":5,"result":{}})", reply },
        { "reply without result", R"({"reply":5})", none },
        { "reply result null", R"({"reply":5,"result":null})", none },
        { "reply id negative", R"({"reply":-1,"result":{}})", none },
        { "reply id fraction", R"({"reply":1.5,"result":{}})", none },
        { "reply id exponent", R"({"reply":1e2,"result":{}})", none },
        { "reply id max", R"({"reply":18446744073709551615,"result":{}})", reply },
        { "reply id past 64 bits", R"({"reply":18446744073709551616,"result":{}})", none },
        { "reply id as text", R"({"reply":"5","result":{}})", none },
        { "reply twice", R"({"reply":5,"reply":6,"result":{}})", none },
        { "result ok twice", R"({"reply":5,"result":{"ok":true,"ok":true}})", none },
        { "result ok null", R"({"reply":5,"result":{"ok":null}})", none },
        { "reply array form", R"([5,{"ok":true}])", reply },
        { "reply result array form", R"([5,[true,"x"]])", reply },
        { "reply result array too long", R"([5,[true,"x",1]])", none },
        { "reply array too short", R"([5])", none },
        { "focus false", R"({"focus":false})", focus },
        { "focus array form", "[true]", focus },
        { "focus null", R"({"focus":null})", none },
        { "focus array too long", "[true,true]", none },
        { "empty array", "[]", none },
        { "unknown keys only", R"({"hello":1})", none },
        { "not JSON", "state", none },
        { "trailing text", R"({"focus":true} x)", none },
        { "two objects", R"({"focus":true}{"focus":true})", none },
        { "surrounding white space", " \t{\"focus\":true} ", focus },
        { "update empty", state_line(R"("update":{},)"), state },
        { "update status null", state_line(R"("update":{"status":null},)"), none },
        { "percent max", state_line(R"("update":{"percent":4294967295},)"), state },
        { "percent past 32 bits", state_line(R"("update":{"percent":4294967296},)"), none },
        { "percent negative", state_line(R"("update":{"percent":-1},)"), none },
        { "percent fraction", state_line(R"("update":{"percent":5.0},)"), none },
        { "code null", state_line(R"("install":{"code":null},)"), state },
        { "code min", state_line(R"("install":{"code":-2147483648},)"), state },
        { "code below min", state_line(R"("install":{"code":-2147483649},)"), none },
        { "code past 31 bits", state_line(R"("install":{"code":2147483648},)"), none },
        { "code past 32 bits", state_line(R"("install":{"code":4294967296},)"), none },
        { "code as text", state_line(R"("install":{"code":"1"},)"), none },
        { "app twice", state_line(R"("app":{},"app":{},)"), none },
        { "onboarded null", state_line(R"("app":{"onboarded":null},)"), none },
        { "app array form, short", state_line(R"("app":["v","linux",true],)"), state },
        { "app array too long", state_line(R"("app":["","",false,false,false,false,1],)"), none },
        { "pairing browser array", state_line(R"("pairing":[true,"u",true,[true]],)"), state },
        { "pairing browser null", state_line(R"("pairing":{"browser":null},)"), none },
        { "accountError null", state_line(R"("accountError":null,)"), none },
        { "login wrong type", state_line(R"("login":{"adding":"yes"},)"), none },
        { "unknown members skipped", state_line(R"("extra":{"a":[1,2]},"app":{"new":1},)"), state },
        { "deep unknown member", state_line("\"deep\":" + deep_ok + ","), state },
        { "nested too deep", state_line("\"deep\":" + too_deep + ","), none },
    };
    for (const Case& c : cases) {
        auto read = parse_to_window(c.line);
        // Asked in this order because only a successful read has a form to look at. Whatever is
        // neither state nor reply counts as focus.
        Kind got = !read ? none : read->is_state() ? state : std::holds_alternative<ToWindow::Reply>(read->form) ? reply : focus;
        EXPECT_EQ(got, c.kind) << c.name << (read ? "" : ": " + read.error().message);
    }
}

TEST(WindowMessages, ReadValuesAndDefaults)
{
    // Reads a state line with the given members and returns its snapshot. A refused line is
    // recorded with EXPECT, as ASSERT cannot be used in a function that returns a value, and a
    // default snapshot lets the test go on.
    auto snapshot_of = [](const std::string& own) {
        auto read = parse_to_window(state_line(own));
        EXPECT_TRUE(read) << own;
        // The snapshot is copied out because `read` owns it and ends with this call.
        return read ? *std::get<ToWindow::State>(read->form).snapshot : Snapshot {};
    };
    // An empty group takes the group's defaults, and the default status is "off", not an empty
    // text. The lines below find the same default beside a given percent and with the whole group
    // left out.
    EXPECT_EQ(snapshot_of(R"("update":{},)").update, update_info_default());
    EXPECT_EQ(snapshot_of(R"("update":{"percent":50},)").update, (UpdateInfo { "off", "", 50 }));
    // Array members are taken by position: ["ready"] sets the status and leaves version and
    // percent at their defaults.
    EXPECT_EQ(snapshot_of(R"("update":["ready"],)").update, (UpdateInfo { "ready", "", 0 }));
    EXPECT_EQ(snapshot_of("").update.status, "off");
    EXPECT_EQ(snapshot_of(R"("install":{"code":null},)").install.code, std::nullopt);
    EXPECT_EQ(snapshot_of(R"("install":{"code":-3},)").install.code, -3);
    EXPECT_EQ(snapshot_of(R"("app":["v","linux",true],)").app, (AppInfo { "v", "linux", true, false, false, false }));
    // The fourth place of the pairing array is itself an array, whose single item sets `running`
    // and leaves the address and the error empty.
    EXPECT_EQ(snapshot_of(R"("pairing":[true,"u",true,[true]],)").pairing,
        (PairingInfo { true, "u", true, BrowserConnect { true, "", "" } }));

    auto reply = parse_to_window(R"({"reply":5,"result":{}})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<ToWindow::Reply>(reply->form).result, PairResult {});
    reply = parse_to_window(R"([5,{"ok":true}])");
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<ToWindow::Reply>(reply->form).reply, 5u);
    EXPECT_TRUE(std::get<ToWindow::Reply>(reply->form).result.ok);

    auto focus = parse_to_window(R"({"focus":false})");
    ASSERT_TRUE(focus);
    EXPECT_FALSE(std::get<ToWindow::Focus>(focus->form).focus);
}

TEST(WindowMessages, WriterBatchKeepsOnlyTheLastState)
{
    // The two states differ only in accountError, which is enough to tell which of them was kept.
    const std::string a = json(state_of(Snapshot {}));
    Snapshot later;
    later.account_error = "b";
    const std::string b = json(state_of(later));
    const std::string r = json(ToWindow { ToWindow::Reply { 3, PairResult { true, "" } } });
    const std::string f = json(ToWindow { ToWindow::Focus { true } });

    // An earlier state is dropped once a later one follows it, while the reply between them stays.
    EXPECT_EQ(batch_window_texts({ a, r, b }), (std::vector<std::string> { r, b }));
    EXPECT_EQ(batch_window_texts({ a, a, b }), (std::vector<std::string> { b }));
    EXPECT_EQ(batch_window_texts({ b, r, f }), (std::vector<std::string> { b, r, f }));
    // The kept state stays in its own place, after the focus line and before the second reply.
    // Equal replies are not merged either.
    EXPECT_EQ(batch_window_texts({ r, a, f, b, r }), (std::vector<std::string> { r, f, b, r }));
    EXPECT_EQ(batch_window_texts({}), std::vector<std::string> {});
}
