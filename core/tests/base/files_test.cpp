/*
 * Checks reading whole files, flushing them to disk, the wording of system errors, and the parsing
 * of JSON from outside the process. The reading cases fill a temporary folder and compare each
 * result with the expected bytes or with an error code and message. The flush cases run one
 * function on a runtime worker, on the blocking pool and on the test thread, because the thread
 * decides whether it is allowed. The JSON cases give the same texts to the plain and the ordered
 * parser, which must accept the same ones and build the library's values.
 */
#include "base/files.h"
#include "base/json_util.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

namespace brelvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

TEST(Files, ReadFileGivesTheBytesOrTheReason)
{
    TempDir dir;
    // The length is passed because the text holds a NUL; from the bare literal the string would
    // end after "a".
    write_text(dir.path() / "text", std::string("a\0b", 3));
    write_text(dir.path() / "empty", "");
    fs::create_directories(dir.path() / "folder");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);

    struct Case {
        std::string name;
        // Empty when the read must fail, and then the code and message below apply.
        std::optional<std::string> bytes;
        // The errno value, or 0 for a refusal that has none, such as the FIFO's.
        int code;
        std::string message;
        // The largest size still accepted, in bytes: the 3-byte text passes with 3 and is refused
        // with 2. A limit of 0 still takes an empty file.
        size_t limit = SIZE_MAX;
    } cases[] = {
        { "text", std::string("a\0b", 3), 0, "" },
        { "text", std::string("a\0b", 3), 0, "", 3 },
        // Refused before a byte is read.
        { "text", std::nullopt, EFBIG, "File too large (os error 27)", 2 },
        { "empty", "", 0, "", 0 },
        { "empty", "", 0, "" },
        { "missing", std::nullopt, ENOENT, "No such file or directory (os error 2)" },
        { "folder", std::nullopt, EISDIR, "Is a directory (os error 21)" },
        // Opened without blocking: a FIFO nobody writes to must not hang.
        { "fifo", std::nullopt, 0, "not a regular file" },
        { "text/below", std::nullopt, ENOTDIR, "Not a directory (os error 20)" },
    };
    for (const auto& c : cases) {
        auto read = read_file(dir.path() / c.name, c.limit);
        if (c.bytes) {
            ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
            EXPECT_EQ(*read, *c.bytes);
        } else {
            ASSERT_FALSE(read.has_value()) << c.name;
            EXPECT_EQ(read.error().code, c.code) << c.name;
            EXPECT_EQ(read.error().message, c.message) << c.name;
            // Only ENOENT counts as missing. A path below a plain file gives ENOTDIR and does not.
            EXPECT_EQ(read.error().missing(), c.code == ENOENT) << c.name;
        }
    }
}

// Both flushes check where they run: on a runtime worker they end the
// process (a Release build only writes the line), anywhere else they flush.
TEST(Files, AFlushOnARuntimeWorkerIsRefused)
{
    TempDir dir;
    const fs::path file = dir.path() / "f";
    write_text(file, "x");
    struct Case {
        const char* name;
        std::function<int()> flush;
        // The end of the path that the message must name: "/f" for the file. For the folder it is
        // empty, and the pattern's ".*" covers the whole path.
        std::string named;
    };
    const std::vector<Case> cases {
        { "file", [&] {
             Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
             return sync_file(fd.get(), file);
         },
            "/f" },
        { "folder", [&] { return sync_dir(dir.path()); }, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flush = c.flush;
        auto on_worker = [&] {
            // Created inside the lambda, so that in a death test its threads start only in the
            // child process.
            Runtime runtime(1, 1);
            auto flushed = block_on(runtime, [](std::function<int()> f) -> asio::awaitable<int> { co_return f(); }(flush));
            // -1 marks a task that failed, which keeps it apart from the 0 of a flush that worked.
            return flushed ? *flushed : -1;
        };
        // The test runs again in the child, in a folder of its own.
        const std::string line = "durable write: /.*" + c.named + " was flushed to disk on a runtime worker";
        if (durable_write_check_aborts()) {
            // This style starts the test program afresh for the child instead of only forking,
            // since a fork would copy just the calling thread.
            GTEST_FLAG_SET(death_test_style, "threadsafe");
            EXPECT_DEATH(on_worker(), line);
        } else {
            EXPECT_EQ(on_worker(), 0);
        }
        Runtime runtime(1, 1);
        // The same flush must pass on the runtime's blocking pool and, further down, on the test
        // thread: it is the worker that is refused, not the call.
        auto on_pool = block_on(runtime, run_blocking(runtime.blocking(), flush));
        ASSERT_TRUE(on_pool);
        EXPECT_EQ(*on_pool, 0);
        EXPECT_EQ(flush(), 0);
    }
}

TEST(Files, ErrorTextsCarryTheNumber)
{
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(error_code_text(std::make_error_code(std::errc::no_such_file_or_directory)),
        "No such file or directory (os error 2)");
    // This code is in the system category and the one above in the generic category; both must be
    // worded alike.
    EXPECT_EQ(error_code_text(std::error_code(ENOTDIR, std::system_category())), "Not a directory (os error 20)");
}

TEST(OutsideJson, NestingIsLimitedBeforeParsing)
{
    // nested(2, "x") gives "[[x]]".
    auto nested = [](size_t depth, std::string_view inner = "") {
        return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
    };
    // The limit itself is refused: kMaxJsonDepth - 1 levels pass and kMaxJsonDepth do not. The
    // object around "a" takes one level, so those two rows hold one array fewer for the same
    // outcome.
    struct Case {
        std::string text;
        bool parsed;
    } cases[] = {
        { nested(kMaxJsonDepth - 1), true },
        { nested(kMaxJsonDepth), false },
        { nested(20'000), false },
        { "{\"a\":" + nested(kMaxJsonDepth - 2) + "}", true },
        { "{\"a\":" + nested(kMaxJsonDepth - 1) + "}", false },
        // Brackets inside strings, escaped quotes included, do not nest.
        { "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true },
        // Unbalanced closers cannot lower the count below zero to let a
        // deep value through; the text is invalid anyway.
        { std::string(2000, ']') + nested(kMaxJsonDepth), false },
        { "not json", false },
        { "{} {}", false },
        { "", false },
    };
    for (const auto& c : cases) {
        // Both parsers report a refusal through a discarded value, so each row compares that with
        // `parsed`.
        EXPECT_EQ(!parse_outside_json(c.text).is_discarded(), c.parsed) << c.text.substr(0, 40);
        EXPECT_EQ(!parse_outside_ordered_json(c.text).is_discarded(), c.parsed) << c.text.substr(0, 40);
    }
    // The limit is exclusive here too: two levels are within 3, three are not.
    EXPECT_TRUE(json_depth_within(nested(2), 3));
    EXPECT_FALSE(json_depth_within(nested(3), 3));
}

// The values come out as the library's own parser builds them, in both
// kinds of object.
TEST(OutsideJson, GivesTheLibrarysValues)
{
    // Among the values are the largest unsigned 64-bit integer, a character escaped as a surrogate
    // pair, and a string of 1 MiB.
    const std::string texts[] = {
        R"({"b":1,"a":[true,false,null,-2,3.5,18446744073709551615,"x"],"c":{"d":[[],{}],"e":"\u00e9\ud83d\ude00"}})",
        // A repeated key keeps its last value, where the first one stood.
        R"({"k":1,"j":2,"k":[3]})",
        R"(  "top level string"  )",
        "[[[1],[2,[3]]],{\"a\":{\"b\":{}}}]",
        "7",
        std::string("{\"big\":\"") + std::string(1 << 20, 'x') + "\"}",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        auto value = parse_outside_json(text);
        ASSERT_FALSE(value.is_discarded());
        EXPECT_EQ(value, nlohmann::json::parse(text));
        auto ordered = parse_outside_ordered_json(text);
        ASSERT_FALSE(ordered.is_discarded());
        // Compared as text, because the dump also shows the order of the members.
        EXPECT_EQ(ordered.dump(), nlohmann::ordered_json::parse(text).dump());
    }
}

TEST(OutsideJson, ReadJsonFile)
{
    TempDir dir;
    write_text(dir.path() / "good.json", R"({"b":1,"a":[true]})");
    // The byte FF never occurs in UTF-8, so this is refused although its brackets and quotes are
    // in order.
    write_text(dir.path() / "bad-utf8.json", "{\"a\":\"\xff\"}");
    // Balanced and otherwise valid, so only the nesting limit can refuse it.
    write_text(dir.path() / "deep.json", std::string(600, '[') + std::string(600, ']'));
    write_text(dir.path() / "broken.json", "{");
    auto good = read_json_file(dir.path() / "good.json");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ((*good)["a"][0], true);
    for (const char* name : { "bad-utf8.json", "deep.json", "broken.json", "missing.json" })
        EXPECT_FALSE(read_json_file(dir.path() / name).has_value()) << name;
}

}  // namespace
}  // namespace brelvane
