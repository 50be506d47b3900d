// The window's event handling and frame pipeline on SDL's offscreen video
// driver: events are injected with SDL_PushEvent and go through the real
// handler, frames through the real pipeline and renderer.
#include "sdl_input.h"
#include "window/ui/window_ui.h"
#include "window/window.h"

#include <imgui.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;

namespace brelvane {
namespace {

// Drives the window's event handler and frame step by hand, in place of the running loop, so each
// stage can be checked alone. A test queues SDL events or proxy posts, drain() passes them to the
// handler, which fills the window's input list or sets the redraw flag and deadline, and frame()
// then runs one redraw that hands the input to the root callback. The callback records what it
// received before it draws the test's scene. Anything that touches the window needs create()
// first; a test may leave it out to look at the state before a window exists.
class WindowLoopTest : public ::testing::Test {
protected:
    // Video is started once for the suite and shared by its tests, which is why SetUp has to clear
    // whatever SDL keeps between them.
    static void SetUpTestSuite()
    {
        auto error = start_video(std::string("offscreen"));
        ASSERT_FALSE(error) << *error;
    }

    static void TearDownTestSuite() { SDL_Quit(); }

    void SetUp() override
    {
        // Nothing left over from an earlier test.
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        // The clipboard belongs to SDL and not to the app, so text set by one test would otherwise
        // still be there for the next.
        SDL_SetClipboardText("");
        app = std::make_unique<WindowApp>(window_ui_root());
        // The root callback stands in for the real views. It counts and records first, so a scene
        // that returns early or draws nothing is still counted.
        app->root = [this](WindowApp& a, UiFrame& frame) {
            ++ui_runs;
            // One entry per run, empty when the frame had no events, so back() is what the latest
            // frame received.
            frames_events.push_back(frame.events());
            if (scene) {
                scene(a, frame);
                return;
            }
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetMainViewport()->Size);
            ImGui::Begin("##t", nullptr, ImGuiWindowFlags_NoDecoration);
            ImGui::Text("scene");
            ImGui::End();
        };
        // The result is an optional error, so false means success. No window exists yet after
        // this; create() makes it.
        ASSERT_FALSE(prepare_window_app(*app));
    }

    void TearDown() override
    {
        // The window is released while the app around it and SDL's video still exist; the proxy is
        // closed next and the app goes last.
        app->window_record.reset();
        app->proxy->close();
        app.reset();
    }

    // Makes the window and brings the test to a quiet start: no input, no redraw asked for, no
    // deadline, counts at zero. A scene set before the call stays in place.
    void create()
    {
        auto error = create_window_surface(*app);
        ASSERT_FALSE(error) << *error;
        // What showing the window brings (exposure, focus) and the first
        // frame's own record are not what the tests look at.
        drain();
        input().clear();
        app->redraw_requested = false;
        app->repaint_deadline.reset();
        frames_events.clear();
        ui_runs = 0;
    }

    // Handles everything queued, as the loop does between two waits.
    void drain()
    {
        SDL_Event event;
        while (SDL_PollEvent(&event))
            handle_window_event(*app, event);
    }

    // Input collected since the last frame took it, by reference, so clear() on the result really
    // discards it. It reads the window record and therefore needs create().
    std::vector<UiEvent>& input() { return app->window_record->input.events; }

    // Runs the frame the handler asked for.
    void frame()
    {
        // A frame nobody asked for fails here, so calling frame() also checks that a redraw was
        // due. Tests that want one regardless set the flag themselves.
        ASSERT_TRUE(app->redraw_requested);
        // Cleared before the redraw, so that afterwards the flag tells whether this frame asked
        // for another one.
        app->redraw_requested = false;
        auto error = redraw_frame(*app);
        ASSERT_FALSE(error) << *error;
    }

    void push_key(SDL_Keycode sym, SDL_Scancode scancode, uint16_t mod, bool pressed)
    {
        // The state and the modifiers change places here: the shared helper takes `pressed` before
        // `mod`.
        push_key_event(app->window_record->window.get(), sym, scancode, pressed, mod);
    }

    // With `editing` the text is an unfinished composition of an input method, without it text
    // that was typed or committed. The two events keep it in different fields, and SDL_strlcpy
    // cuts it to the size of the field and ends it with a null.
    void push_text(const char* text, bool editing = false)
    {
        SDL_Event event {};
        event.type = editing ? SDL_TEXTEDITING : SDL_TEXTINPUT;
        if (editing)
            SDL_strlcpy(event.edit.text, text, sizeof(event.edit.text));
        else
            SDL_strlcpy(event.text.text, text, sizeof(event.text.text));
        SDL_PushEvent(&event);
    }

    void push_motion(int x, int y)
    {
        SDL_Event event {};
        event.type = SDL_MOUSEMOTION;
        event.motion.x = x;
        event.motion.y = y;
        SDL_PushEvent(&event);
    }

    // The event's own position stays zero. The position the tests expect on a button comes from
    // the last motion.
    void push_button(uint8_t button, bool pressed)
    {
        SDL_Event event {};
        event.type = pressed ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        event.button.button = button;
        event.button.state = pressed ? SDL_PRESSED : SDL_RELEASED;
        SDL_PushEvent(&event);
    }

    // SDL gives finger positions as fractions of the window from 0 to 1, not as pixels. The device
    // id is the same for all calls, so different finger ids are fingers on one screen.
    void push_finger(uint32_t type, int64_t finger, float x, float y)
    {
        SDL_Event event {};
        event.type = type;
        event.tfinger.touchId = 5;
        event.tfinger.fingerId = finger;
        event.tfinger.x = x;
        event.tfinger.y = y;
        SDL_PushEvent(&event);
    }

    std::unique_ptr<WindowApp> app;
    int ui_runs = 0;
    // Copies of the events, one list per run of the root callback, since a test looks at them
    // after the frame is over.
    std::vector<std::vector<UiEvent>> frames_events;
    std::function<void(WindowApp&, UiFrame&)> scene;
};

template <class T>
size_t count_of(const std::vector<UiEvent>& events)
{
    size_t n = 0;
    for (const auto& e : events)
        n += std::holds_alternative<T>(e) ? 1 : 0;
    return n;
}

TEST_F(WindowLoopTest, RepaintRequestsKeepTheEarliestDeadlineAndAPastOneRedrawsAtOnce)
{
    create();
    Instant now = Clock::now();
    // The later time is posted first, so keeping the first or the smallest would give different
    // results: of now + 2s and now + 1s, the second must stay.
    ASSERT_TRUE(app->proxy->post(user_event::RepaintAt {now + 2s}));
    ASSERT_TRUE(app->proxy->post(user_event::RepaintAt {now + 1s}));
    drain();
    ASSERT_TRUE(app->repaint_deadline);
    EXPECT_EQ(*app->repaint_deadline, now + 1s);
    EXPECT_FALSE(app->redraw_requested);
    // The loop sleeps until the deadline, not forever and not at once.
    int wait = about_to_wait(*app);
    // The wait is in milliseconds. The deadline is one second after a `now` taken earlier, so at
    // most 1000 are left.
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 1000);

    // A deadline already passed: a redraw now, the kept deadline unchanged.
    ASSERT_TRUE(app->proxy->post(user_event::RepaintAt {now - 1ms}));
    drain();
    EXPECT_TRUE(app->redraw_requested);
    EXPECT_EQ(*app->repaint_deadline, now + 1s);
    // A requested redraw wins over the deadline still ahead: the wait is 0 although about a second
    // remains.
    EXPECT_EQ(about_to_wait(*app), 0);

    // Due deadlines are cleared and draw.
    app->redraw_requested = false;
    app->repaint_deadline = Clock::now() - 1ms;
    EXPECT_EQ(about_to_wait(*app), 0);
    EXPECT_FALSE(app->repaint_deadline);
    EXPECT_TRUE(app->redraw_requested);
    app->redraw_requested = false;
    // With neither a redraw nor a deadline left the result is -1, which is distinct from the 0
    // that means at once.
    EXPECT_EQ(about_to_wait(*app), -1);
}

TEST_F(WindowLoopTest, TheUiContextsRepaintCallbackPostsThroughTheProxy)
{
    create();
    app->ui->request_repaint_after(3s);
    // The largest delay means no frame is wanted: nothing is posted.
    app->ui->request_repaint_after(Clock::duration::max());
    drain();
    ASSERT_TRUE(app->repaint_deadline);
    // Three seconds were asked for; comparing with two leaves a second for the time the test
    // itself takes.
    EXPECT_GT(*app->repaint_deadline, Clock::now() + 2s);
    app->ui->request_repaint();
    drain();
    EXPECT_TRUE(app->redraw_requested);
}

TEST_F(WindowLoopTest, UserAndWindowEventsBeforeTheWindowExistAreDroppedButCloseEndsTheLoop)
{
    // There is no create() in this test. The post is accepted, but its past time would set the
    // redraw flag if a window existed, so the flag staying false shows that it was dropped.
    ASSERT_TRUE(app->proxy->post(user_event::RepaintAt {Clock::now() - 1s}));
    push_motion(10, 10);
    drain();
    EXPECT_FALSE(app->redraw_requested);
    EXPECT_FALSE(app->repaint_deadline);
    // No window: a redraw does nothing at all.
    EXPECT_FALSE(redraw_frame(*app));
    EXPECT_EQ(ui_runs, 0);
    SDL_Event close {};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    SDL_PushEvent(&close);
    drain();
    EXPECT_TRUE(app->exit_requested);
}

TEST_F(WindowLoopTest, AButtonBeforeAnyPointerMotionGivesNothing)
{
    create();
    // A button needs a pointer position, and none is known until the first motion, so both press
    // and release vanish.
    push_button(SDL_BUTTON_LEFT, true);
    push_button(SDL_BUTTON_LEFT, false);
    drain();
    EXPECT_TRUE(input().empty());
    push_motion(30, 40);
    push_button(SDL_BUTTON_RIGHT, true);
    drain();
    // The motion is the first event and the press the second, so the button is looked up at index
    // 1.
    ASSERT_EQ(input().size(), 2u);
    auto* button = std::get_if<ui_event::PointerButtonEvent>(&input()[1]);
    ASSERT_TRUE(button);
    EXPECT_EQ(button->button, PointerButton::Secondary);
    EXPECT_EQ(button->pos, (Pos2 {30, 40}));
    EXPECT_TRUE(button->pressed);
}

TEST_F(WindowLoopTest, ClipboardKeysAndText)
{
    create();
    // `push` is a function because the events must be queued after the clipboard is set.
    // `expected` is the whole list in order, so an extra event fails the case as well as a missing
    // one.
    struct Case {
        const char* name;
        const char* clipboard;
        std::function<void()> push;
        std::vector<UiEvent> expected;
    };
    // One held Ctrl sets two of the flags, the second and the last.
    Modifiers ctrl {false, true, false, false, true};
    Case cases[] = {
        {"ctrl+v, empty clipboard", "", [&] { push_key(SDLK_v, SDL_SCANCODE_V, KMOD_LCTRL, true); }, {}},
        {"ctrl+v, CRLF turned to LF", "a\r\nb\r\n",
            [&] { push_key(SDLK_v, SDL_SCANCODE_V, KMOD_LCTRL, true); }, {ui_event::Paste {"a\nb\n"}}},
        {"ctrl+c and the cut key", "",
            [&] {
                // The right Ctrl works like the left one, and the cut key needs no modifier.
                push_key(SDLK_c, SDL_SCANCODE_C, KMOD_RCTRL, true);
                push_key(SDLK_CUT, SDL_SCANCODE_CUT, 0, true);
            },
            {ui_event::Copy {}, ui_event::Cut {}}},
        {"a release carrying text: the key only", "",
            [&] {
                // Text that follows a release belongs to no press and is dropped.
                push_key(SDLK_a, SDL_SCANCODE_A, 0, false);
                push_text("a");
            },
            {ui_event::KeyPress {Key::A, Key::A, false, false, {}}}},
        {"ctrl+letter: the key only", "",
            [&] {
                // The same text arrives as in the plain press below, but with Ctrl held it must
                // not be typed into a field.
                push_key(SDLK_a, SDL_SCANCODE_A, KMOD_LCTRL, true);
                push_text("a");
            },
            {ui_event::KeyPress {Key::A, Key::A, true, false, ctrl}}},
        {"a press with text", "",
            [&] {
                push_key(SDLK_a, SDL_SCANCODE_A, 0, true);
                push_text("a");
            },
            {ui_event::KeyPress {Key::A, Key::A, true, false, {}}, ui_event::Text {"a"}}},
        {"control and private-use text are not text", "",
            [&] {
                // The key press itself is still reported; the two texts after it are filtered out.
                push_key(SDLK_a, SDL_SCANCODE_A, 0, true);
                push_text("\x7f");
                push_text("\xee\x80\x80");
            },
            {ui_event::KeyPress {Key::A, Key::A, true, false, {}}}},
        // A Cyrillic layout: the logical keys are not Latin letters, the
        // physical ones still copy and paste.
        {"non-Latin layout: ctrl+v by the physical key", "x",
            [&] { push_key(0x43C, SDL_SCANCODE_V, KMOD_LCTRL, true); }, {ui_event::Paste {"x"}}},
        {"non-Latin layout: ctrl+c by the physical key", "",
            [&] { push_key(0x441, SDL_SCANCODE_C, KMOD_LCTRL, true); }, {ui_event::Copy {}}},
        {"non-Latin layout: a plain key is the physical one", "",
            [&] { push_key(0x444, SDL_SCANCODE_A, 0, true); },
            {ui_event::KeyPress {Key::A, Key::A, true, false, {}}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        input().clear();
        // Releasing everything first: modifiers come with each key event.
        push_key(SDLK_LCTRL, SDL_SCANCODE_LCTRL, 0, false);
        drain();
        // Drops what the Ctrl release produced, so the comparison sees the case's own events
        // alone.
        input().clear();
        SDL_SetClipboardText(c.clipboard);
        c.push();
        drain();
        EXPECT_EQ(input(), c.expected);
    }
}

TEST_F(WindowLoopTest, ASecondFingerDoesNotMoveThePointer)
{
    create();
    int w = 0;
    int h = 0;
    // The size is needed to turn finger fractions into the expected position: 0.5 of each side is
    // the middle of the window.
    SDL_GetWindowSizeInPixels(app->window_record->window.get(), &w, &h);
    push_finger(SDL_FINGERDOWN, 1, 0.5f, 0.5f);
    push_finger(SDL_FINGERDOWN, 2, 0.25f, 0.25f);
    push_finger(SDL_FINGERMOTION, 2, 0.3f, 0.3f);
    push_finger(SDL_FINGERUP, 2, 0.3f, 0.3f);
    drain();
    // Two starts, one motion and one end. Touch events are reported for both fingers, even where
    // the pointer ignores one.
    EXPECT_EQ(count_of<ui_event::Touch>(input()), 4u);
    // Only the first finger's start: one move and one press at its position.
    EXPECT_EQ(count_of<ui_event::PointerMoved>(input()), 1u);
    EXPECT_EQ(count_of<ui_event::PointerButtonEvent>(input()), 1u);
    EXPECT_EQ(count_of<ui_event::PointerGone>(input()), 0u);
    ASSERT_TRUE(app->window_record->input.pointer_pos);
    // Still the first finger's place, although the second has since gone to 0.25 and 0.3.
    EXPECT_EQ(*app->window_record->input.pointer_pos, (Pos2 {w * 0.5f, h * 0.5f}));
    input().clear();
    push_finger(SDL_FINGERUP, 1, 0.5f, 0.5f);
    drain();
    // Lifting the finger that holds the pointer gives the release, and then there is no pointer at
    // all, unlike a mouse button let go.
    EXPECT_EQ(count_of<ui_event::PointerButtonEvent>(input()), 1u);
    EXPECT_EQ(count_of<ui_event::PointerGone>(input()), 1u);
    EXPECT_FALSE(app->window_record->input.pointer_pos);
    EXPECT_FALSE(app->window_record->input.pointer_touch_id);
}

TEST_F(WindowLoopTest, InputMethodPreeditAndCommitInOrder)
{
    create();
    push_text("ni", true);
    push_text("nih", true);
    push_text("\xe4\xbd\xa0");
    push_text("", true);
    drain();
    // The first composition brings the enabling event with it, the second only its text. The
    // commit comes as ordinary text input, but during composition it gives a commit and a
    // disabling event instead of Text. The empty composition at the end gives a second disabling
    // event.
    std::vector<UiEvent> expected {ui_event::ImeEnabled {}, ui_event::ImePreedit {"ni"}, ui_event::ImePreedit {"nih"},
        ui_event::ImeCommit {"\xe4\xbd\xa0"}, ui_event::ImeDisabled {}, ui_event::ImeDisabled {}};
    EXPECT_EQ(input(), expected);
    EXPECT_FALSE(app->window_record->input.ime_started);
}

TEST_F(WindowLoopTest, AClickWithinOneFrameReachesTheUiOverTwoFrames)
{
    bool clicked = false;
    scene = [&](WindowApp&, UiFrame&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::Begin("##b", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize);
        ImGui::SetCursorPos(ImVec2(10, 10));
        if (ImGui::Button("press", ImVec2(80, 30)))
            clicked = true;

        ImGui::End();
    };
    create();
    // ImGui hides a new auto-sized window in its first frame.
    app->redraw_requested = true;
    frame();
    // Inside the button, which starts at (10, 10) and is 80 by 30, so it spans 10 to 90 across and
    // 10 to 40 down.
    push_motion(40, 20);
    push_button(SDL_BUTTON_LEFT, true);
    push_button(SDL_BUTTON_LEFT, false);
    drain();
    frame();
    // The release waits for the next frame, which is asked for at once.
    EXPECT_EQ(input().size(), 1u);
    // ImGui takes a click from a press and a release seen in separate frames; given both at once
    // it could miss the button held down. This frame() also fails unless the previous one asked
    // for it.
    frame();
    EXPECT_TRUE(clicked);
    // Input leaves one settling frame behind, then nothing is due.
    frame();
    EXPECT_FALSE(app->redraw_requested);
    EXPECT_FALSE(app->repaint_deadline);
}

TEST_F(WindowLoopTest, AZeroSizedWindowRunsTheUiButDrawsNothing)
{
    create();
    uint64_t presents = app->window_record->surface.presents();
    SDL_HideWindow(app->window_record->window.get());
    // Marked as not shown, so that the frame has to show the window even though it cannot draw
    // into it.
    app->window_record->shown = false;
    // The frame sees a size of zero by zero through the override; the SDL window itself is not
    // resized.
    app->window_record->inner_size_override = std::pair {0, 0};
    TextureKey kept {TextureKey::Kind::User, 7};
    TextureKey freed {TextureKey::Kind::User, 8};
    // One texture is already stored and due to be freed, the other exists only in the pending
    // changes. Both changes must be carried out without drawing, or later frames would work with
    // the wrong set of textures.
    app->textures.set(freed, Texture {{0xffffffffu}, 1, 1, false});
    app->texture_delta.set.emplace_back(kept, ImageDelta {std::nullopt, {}, ColorImage {1, 1, {0xff0000ffu}}});
    app->texture_delta.free.push_back(freed);
    scene = [](WindowApp&, UiFrame& f) {
        f.send(viewport_command::Screenshot {1});
        f.request_repaint_after(5s);
    };
    app->redraw_requested = true;
    frame();
    EXPECT_EQ(ui_runs, 1);
    EXPECT_TRUE(app->textures.find(kept));
    EXPECT_FALSE(app->textures.find(freed));
    EXPECT_TRUE(app->window_record->shown);
    EXPECT_TRUE(SDL_GetWindowFlags(app->window_record->window.get()) & SDL_WINDOW_SHOWN);
    EXPECT_EQ(app->window_record->surface.presents(), presents);
    // Nothing was drawn, so the screenshot request gives no event and is not left waiting.
    EXPECT_TRUE(app->pending_events.empty());
    // The delay of five seconds the scene asked for still becomes a deadline, without an immediate
    // redraw.
    ASSERT_TRUE(app->repaint_deadline);
    EXPECT_FALSE(app->redraw_requested);
}

TEST_F(WindowLoopTest, TwoScreenshotRequestsGiveTwoEventsNextFrameWithOneImage)
{
    create();
    int runs = 0;
    scene = [&](WindowApp&, UiFrame& f) {
        // Requests are sent in the first run alone; otherwise the second frame would ask for
        // screenshots again.
        if (runs++ == 0) {
            f.send(viewport_command::Screenshot {11});
            f.send(viewport_command::Screenshot {22});
        }
        // Drawn in both frames, from (5, 5) to (50, 20), so the pixel at (10, 10) checked at the
        // end lies inside it.
        ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(5, 5), ImVec2(50, 20), IM_COL32(255, 0, 0, 255));
    };
    app->redraw_requested = true;
    frame();
    // The results wait in the app until the next frame delivers them, and that frame is asked for
    // at once.
    ASSERT_EQ(app->pending_events.size(), 2u);
    EXPECT_TRUE(app->redraw_requested);
    // What the frame presented, read back from the surface.
    Surface::Buffer buffer;
    ASSERT_FALSE(app->window_record->surface.buffer(buffer));
    // Copied before the next frame draws over the surface. A row may be longer in memory than the
    // picture is wide, so the source steps by stride while the copy is packed by width.
    std::vector<uint32_t> presented;
    for (uint32_t y = 0; y < buffer.height; ++y)
        for (uint32_t x = 0; x < buffer.width; ++x)
            presented.push_back(buffer.pixels[y * buffer.stride + x]);
    frame();
    const auto& events = frames_events.back();
    ASSERT_EQ(events.size(), 2u);
    auto* first = std::get_if<ui_event::Screenshot>(&events[0]);
    auto* second = std::get_if<ui_event::Screenshot>(&events[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->tag, 11u);
    EXPECT_EQ(second->tag, 22u);
    // The two events share the same image object, not two equal copies.
    EXPECT_EQ(first->image, second->image);
    ASSERT_EQ(first->image->pixels.size(), presented.size());
    EXPECT_EQ(first->image->width, buffer.width);
    for (size_t i = 0; i < presented.size(); ++i) {
        // The surface keeps a pixel as a number with red in bits 16 to 23, green in 8 to 15 and
        // blue in 0 to 7; the screenshot keeps bytes in the order red, green, blue, alpha. The
        // rectangle's 0xFF0000 must therefore come back as 255, 0, 0, 255.
        uint32_t rgb = presented[i];
        auto* bytes = reinterpret_cast<const uint8_t*>(&first->image->pixels[i]);
        ASSERT_EQ(bytes[0], (rgb >> 16) & 0xFF) << i;
        ASSERT_EQ(bytes[1], (rgb >> 8) & 0xFF) << i;
        ASSERT_EQ(bytes[2], rgb & 0xFF) << i;
        ASSERT_EQ(bytes[3], 255) << i;
    }
    // The red rectangle is there.
    EXPECT_EQ(presented[10 * buffer.width + 10] & 0xFFFFFF, 0xFF0000u);
}

TEST_F(WindowLoopTest, AScreenshotWithCloseIsPresentedAndEndsTheLoop)
{
    create();
    uint64_t presents = app->window_record->surface.presents();
    // The close stands between the screenshot and the other requests: the frame is still presented
    // once, but the minimizing sent after it has no effect and the repaint is not left pending.
    scene = [](WindowApp&, UiFrame& f) {
        f.send(viewport_command::Screenshot {1});
        f.send(viewport_command::Close {});
        f.send(viewport_command::Minimized {true});
        f.request_repaint();
    };
    app->redraw_requested = true;
    frame();
    EXPECT_EQ(app->window_record->surface.presents(), presents + 1);
    EXPECT_TRUE(app->exit_requested);
    EXPECT_FALSE(SDL_GetWindowFlags(app->window_record->window.get()) & SDL_WINDOW_MINIMIZED);
    EXPECT_FALSE(app->redraw_requested);
}

TEST_F(WindowLoopTest, RepaintDelaysOfTheUi)
{
    create();
    // The scene reads the delay by reference, so each later assignment applies to the next frame.
    Clock::duration delay = Clock::duration::zero();
    scene = [&](WindowApp&, UiFrame& f) { f.request_repaint_after(delay); };
    app->redraw_requested = true;
    frame();
    EXPECT_TRUE(app->redraw_requested);

    app->repaint_deadline = Clock::now() + 1s;
    Instant kept = *app->repaint_deadline;
    // With a deadline one second ahead, a delay of two seconds is later and the largest one asks
    // for nothing, so neither may move it.
    for (Clock::duration d : {Clock::duration(2s), Clock::duration::max()}) {
        delay = d;
        frame();
        EXPECT_FALSE(app->redraw_requested);
        EXPECT_EQ(app->repaint_deadline, kept);
        // The frame just run left the flag unset, and the next frame(), in this loop or after it,
        // needs it.
        app->redraw_requested = true;
    }
    delay = 10ms;
    frame();
    // Ten milliseconds from now is earlier than the kept deadline, so this time it is replaced.
    EXPECT_LT(*app->repaint_deadline, kept);
}

TEST_F(WindowLoopTest, WhileTextIsEditedTheCaretBlinksOtherwiseNothingIsDue)
{
    bool edit = false;
    char text[32] = "abc";
    scene = [&](WindowApp&, UiFrame&) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(300, 100));
        ImGui::Begin("##e", nullptr, ImGuiWindowFlags_NoDecoration);
        // Focus goes to the next widget drawn, so the request has to come before the field.
        if (edit)
            ImGui::SetKeyboardFocusHere();
        ImGui::InputText("##field", text, sizeof text);
        ImGui::End();
    };
    create();
    app->redraw_requested = true;
    frame();
    EXPECT_FALSE(app->redraw_requested);
    EXPECT_FALSE(app->repaint_deadline);

    edit = true;
    app->redraw_requested = true;
    frame();
    // Asking again in each frame would keep activating the field; from here on it should simply
    // stay in use.
    edit = false;
    // ImGui activates the field in the frame after the request.
    app->redraw_requested = true;
    frame();
    app->redraw_requested = false;
    // Drops any deadline left by the frames that activated the field, so the one checked below
    // comes from a frame of plain editing.
    app->repaint_deadline.reset();
    app->redraw_requested = true;
    frame();
    ASSERT_TRUE(app->repaint_deadline);
    auto wait = *app->repaint_deadline - Clock::now();
    EXPECT_GT(wait, Clock::duration::zero());
    EXPECT_LE(wait, 1200ms);
}

TEST_F(WindowLoopTest, MessagesFromTheAppShowTheWindowAndTheEndOfInputClosesIt)
{
    // Replaces the recording callback, so run counts and recorded events are of no use in this
    // test.
    app->root = inbox_root;
    create();
    SDL_Window* window = app->window_record->window.get();
    // Hidden first, so that the window being visible after the frame can be put down to the focus
    // message.
    SDL_HideWindow(window);
    app->inbox->push(ToWindow {ToWindow::Focus {}});
    // The message is put straight into the inbox, which the root reads during a frame, so the test
    // asks for that frame itself.
    app->redraw_requested = true;
    frame();
    EXPECT_TRUE(SDL_GetWindowFlags(window) & SDL_WINDOW_SHOWN);
    EXPECT_FALSE(app->exit_requested);
    app->inbox->close();
    app->redraw_requested = true;
    frame();
    EXPECT_TRUE(app->exit_requested);
}

TEST_F(WindowLoopTest, AnAccessibilityActionReachesTheNextFrame)
{
    create();
    ASSERT_TRUE(app->proxy->post(user_event::AccessibilityTreeRequested {}));
    drain();
    EXPECT_TRUE(app->ui->accessibility_enabled());
    EXPECT_TRUE(app->redraw_requested);
    // Cleared so that the frame() below succeeds only if the action itself asks for a redraw.
    app->redraw_requested = false;
    AccessibilityActionRequest request {"click", 42, std::nullopt};
    ASSERT_TRUE(app->proxy->post(user_event::AccessibilityActionRequested {request}));
    drain();
    frame();
    ASSERT_EQ(frames_events.back().size(), 1u);
    EXPECT_EQ(frames_events.back()[0], UiEvent(ui_event::AccessibilityAction {request}));
    app->redraw_requested = false;
    ASSERT_TRUE(app->proxy->post(user_event::AccessibilityDeactivated {}));
    drain();
    EXPECT_FALSE(app->ui->accessibility_enabled());
    // Turning accessibility off changes nothing on the screen, so no frame is asked for, unlike
    // turning it on.
    EXPECT_FALSE(app->redraw_requested);
}

}  // namespace
}  // namespace brelvane
