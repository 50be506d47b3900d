/*
 * Checks the path of a message to the window: JSON lines go through a pipe to a reader thread,
 * which puts the parsed messages in an inbox, and a frame takes them out and applies them to the
 * window's state. The reader asks for a repaint for each message it accepts and once more when it
 * closes the inbox. Tests count these requests to know when the inbox can be taken without racing
 * the thread. Some tests leave out the pipe and drive the inbox or the state change directly.
 */
#include "base/files.h"
#include "host/snapshot_json.h"
#include "protocol/window_inbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace brelvane;

namespace {

// Gives one message without its line end; callers add the "\n" themselves, which lets a test leave
// the last line open.
std::string state_with(std::string account_error)
{
    Snapshot s;
    s.account_error = std::move(account_error);
    return to_window_json(ToWindow { ToWindow::State { std::make_unique<Snapshot>(std::move(s)) } });
}

std::string reply(uint64_t id, bool ok, std::string error = "")
{
    return to_window_json(ToWindow { ToWindow::Reply { id, PairResult { ok, std::move(error) } } });
}

// The reader thread on the read end of a real pipe; the test writes the app's
// side and waits for the reader's repaint requests.
class ReaderOverPipe {
public:
    ReaderOverPipe()
    {
        int fds[2];
        // A gtest ASSERT returns from its function and does not compile in a constructor, so a
        // failed pipe ends the program.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            std::abort();
        m_read = Fd(fds[0]);
        m_write = Fd(fds[1]);
        // Started after both descriptors are set, since the thread reads m_read at once.
        m_thread = std::thread([this] {
            read_window_input(m_read.get(), inbox, [this] {
                std::lock_guard lock(m_mutex);
                ++m_repaints;
                m_changed.notify_all();
            });
        });
    }
    ~ReaderOverPipe() { join(); }

    // The bytes must go out in one write. A failed ASSERT here leaves this method but not the
    // calling test.
    void write(std::string_view bytes)
    {
        ASSERT_EQ(::write(m_write.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void end_input() { m_write.reset(); }
    // `count` is the total since construction, not since the last wait. There is no time limit: a
    // repaint that never comes hangs the test.
    void wait_for_repaints(int count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_repaints >= count; });
    }
    int repaints()
    {
        std::lock_guard lock(m_mutex);
        return m_repaints;
    }
    // Waits until the reader has stopped and is gone.
    void join()
    {
        // Closing the write end must come before the join: a reader still waiting for input stops
        // only at its end. The joinable check lets the destructor call this again after a test has
        // done so.
        m_write.reset();
        if (m_thread.joinable())
            m_thread.join();
    }

    std::shared_ptr<WindowInbox> inbox = std::make_shared<WindowInbox>();

private:
    Fd m_read { -1 };
    Fd m_write { -1 };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_repaints = 0;
    std::thread m_thread;
};

// Throws std::bad_variant_access when the message is not a state, which fails the test.
std::string account_error_of(const ToWindow& message)
{
    return std::get<ToWindow::State>(message.form).snapshot->account_error;
}

}  // namespace

TEST(WindowInbox, ThreeStatesBeforeAFrameOnlyTheLastIsApplied)
{
    ReaderOverPipe reader;
    reader.write(state_with("one") + "\n" + state_with("two") + "\n" + state_with("three") + "\n");
    // A state that replaces an older one still asks for a repaint, so three lines give three
    // requests but one message. Waiting for fewer could take the inbox before "three" is in it.
    reader.wait_for_repaints(3);

    WindowInbox::Taken taken = reader.inbox->take();
    EXPECT_FALSE(taken.closed);
    ASSERT_EQ(taken.messages.size(), 1u);
    EXPECT_EQ(account_error_of(taken.messages[0]), "three");

    WindowProtocolState state;
    EXPECT_TRUE(apply_window_messages(state, std::move(taken)).empty());
    ASSERT_TRUE(state.snapshot);
    EXPECT_EQ(state.snapshot->account_error, "three");

    // The next frame finds nothing new.
    EXPECT_TRUE(reader.inbox->take().messages.empty());
}

// B does not take over A's place: A is removed from the front and B goes behind the reply, leaving
// two of the three messages.
TEST(WindowInbox, StateReplyStateGivesTheReplyThenTheLastState)
{
    ReaderOverPipe reader;
    reader.write(state_with("A") + "\n" + reply(4, false, "Bad token.") + "\n" + state_with("B") + "\n");
    reader.wait_for_repaints(3);
    WindowInbox::Taken taken = reader.inbox->take();
    ASSERT_EQ(taken.messages.size(), 2u);
    EXPECT_EQ(std::get<ToWindow::Reply>(taken.messages[0].form).reply, 4u);
    EXPECT_EQ(account_error_of(taken.messages[1]), "B");

    WindowProtocolState state;
    // Matches the id of the reply, so its error is shown and the request is forgotten. The pasted
    // text stays after a failure.
    state.pair_id = 4;
    state.pairing_text = "pasted";
    apply_window_messages(state, std::move(taken));
    EXPECT_EQ(state.snapshot->account_error, "B");
    EXPECT_EQ(state.pairing_error, "Bad token.");
    EXPECT_EQ(state.pairing_text, "pasted");
    EXPECT_FALSE(state.pair_id);
}

TEST(WindowInbox, LinesAsTheyArrive)
{
    ReaderOverPipe reader;
    // Not messages: dropped without a repaint. White space only: skipped.
    reader.write("nonsense\n{\"state\":{}}\n \t \n\r\n");
    // "\r\n" endings and white space around the JSON.
    reader.write("  {\"focus\":false}  \r\n");
    reader.wait_for_repaints(1);
    EXPECT_EQ(reader.repaints(), 1);
    // The last line has no "\n".
    reader.write(reply(9, true));
    reader.end_input();
    reader.join();
    // Focus, reply and the close make three. After the join the count is final, so a repaint for a
    // dropped line would show here as a fourth.
    EXPECT_EQ(reader.repaints(), 3);

    WindowInbox::Taken taken = reader.inbox->take();
    EXPECT_TRUE(taken.closed);
    ASSERT_EQ(taken.messages.size(), 2u);
    EXPECT_FALSE(std::get<ToWindow::Focus>(taken.messages[0].form).focus);
    EXPECT_EQ(std::get<ToWindow::Reply>(taken.messages[1].form).reply, 9u);

    // Focus brings the window forward whatever its value; the end of the
    // input closes it after the frame's messages.
    WindowProtocolState state;
    auto commands = apply_window_messages(state, std::move(taken));
    EXPECT_EQ(commands,
        (std::vector<ViewportCommand> { ViewportCommand::become_visible, ViewportCommand::leave_minimized,
            ViewportCommand::take_focus, ViewportCommand::close }));
}

TEST(WindowInbox, ALineThatIsNotUtf8EndsTheReader)
{
    ReaderOverPipe reader;
    // The raw bytes are written by hand because to_window_json would replace the \xff. The focus
    // and the close give two repaints; "later" is never read.
    reader.write("{\"focus\":true}\n{\"reply\":1,\"result\":{\"ok\":false,\"error\":\"\xff\"}}\n" + state_with("later") + "\n");
    // The reader stops at the bad line without waiting for the input's end.
    reader.wait_for_repaints(2);
    WindowInbox::Taken taken = reader.inbox->take();
    EXPECT_TRUE(taken.closed);
    ASSERT_EQ(taken.messages.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ToWindow::Focus>(taken.messages[0].form));
}

// A state holding bytes from outside that are not UTF-8 reaches the window
// as a state; the window stays open.
TEST(WindowInbox, AStateWithInvalidUtf8FromOutsideKeepsTheWindowOpen)
{
    ReaderOverPipe reader;
    // Each bad byte becomes one U+FFFD while the JSON is built, so the reader gets valid UTF-8 and
    // does not stop.
    reader.write(state_with("agent said \xff\xfe") + "\n");
    reader.wait_for_repaints(1);
    WindowInbox::Taken taken = reader.inbox->take();
    EXPECT_FALSE(taken.closed);
    ASSERT_EQ(taken.messages.size(), 1u);
    EXPECT_EQ(account_error_of(taken.messages[0]), "agent said \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(WindowInbox, AStateLeftInTheInboxIsShownBeforeTheWindowCloses)
{
    ReaderOverPipe reader;
    reader.write(state_with("last") + "\n");
    // Joining before the first take puts both the state and the close into the same frame.
    reader.join();
    WindowProtocolState state;
    auto commands = apply_window_messages(state, reader.inbox->take());
    ASSERT_TRUE(state.snapshot);
    EXPECT_EQ(state.snapshot->account_error, "last");
    EXPECT_EQ(commands, std::vector<ViewportCommand> { ViewportCommand::close });
}

TEST(WindowInbox, NoInputAtAllCloses)
{
    auto inbox = std::make_shared<WindowInbox>();
    int repaints = 0;
    // Runs on the test's own thread and returns at once, so a plain int can count the repaints.
    read_window_input(-1, inbox, [&] { ++repaints; });
    EXPECT_TRUE(inbox->take().closed);
    EXPECT_EQ(repaints, 1);
}

TEST(WindowInbox, RepliesOnlyMatterForTheRememberedPairRequest)
{
    // Feeds one line to the state as a frame of its own, with no inbox or thread between.
    auto apply = [](WindowProtocolState& state, std::string line) {
        auto message = parse_to_window(line);
        ASSERT_TRUE(message);
        WindowInbox::Taken taken;
        taken.messages.push_back(std::move(*message));
        apply_window_messages(state, std::move(taken));
    };
    WindowProtocolState state;
    state.pairing_text = "pasted";
    state.pairing_error = "old";

    // None remembered: no effect.
    apply(state, reply(1, false, "x"));
    EXPECT_EQ(state.pairing_error, "old");

    // Two pair requests written before the first reply: only the second's counts.
    state.pair_id = 2;
    apply(state, reply(1, false, "first"));
    EXPECT_EQ(state.pairing_error, "old");
    EXPECT_EQ(state.pair_id, uint64_t(2));

    // Success clears the pasted text and leaves the shown error alone.
    apply(state, reply(2, true));
    EXPECT_EQ(state.pairing_text, "");
    EXPECT_EQ(state.pairing_error, "old");
    EXPECT_FALSE(state.pair_id);

    // Once answered, a second reply with that id changes nothing.
    state.pairing_text = "again";
    // The success above cleared pair_id, so id 2 no longer matches anything. The text is filled
    // again first, so that a wrongly accepted reply could be noticed.
    apply(state, reply(2, false, "late"));
    EXPECT_EQ(state.pairing_text, "again");
    EXPECT_EQ(state.pairing_error, "old");
}

TEST(WindowInbox, PushKeepsOneStateAndTheOthersInOrder)
{
    WindowInbox inbox;
    // The line must parse, as the result is dereferenced unchecked. The message is moved out into
    // the return value before the temporary optional ends.
    auto message = [](const std::string& line) { return std::move(*parse_to_window(line)); };
    inbox.push(message(state_with("A")));
    inbox.push(message(reply(1, true)));
    inbox.push(message("{\"focus\":true}"));
    // Drops A and appends B, so five pushes leave four messages: reply 1, focus, B, reply 2. The
    // later reply stays behind B.
    inbox.push(message(state_with("B")));
    inbox.push(message(reply(2, true)));
    WindowInbox::Taken taken = inbox.take();
    ASSERT_EQ(taken.messages.size(), 4u);
    EXPECT_EQ(std::get<ToWindow::Reply>(taken.messages[0].form).reply, 1u);
    EXPECT_TRUE(std::holds_alternative<ToWindow::Focus>(taken.messages[1].form));
    EXPECT_EQ(account_error_of(taken.messages[2]), "B");
    EXPECT_EQ(std::get<ToWindow::Reply>(taken.messages[3].form).reply, 2u);
}
