// What the compatibility layer hides: keys and modifiers fed by hand reach
// the toolkit's key queries, Enter asks an item for typed text, and Enter
// presses a focused button, on whichever Dear ImGui release this is built
// against (1.86: key map and io.KeyCtrl; 1.90: key events).
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>


#include "headless.h"
#include "ui/widgets/toolkit_compat.h"

namespace kv::ui::compat {
namespace {

using kv::ui::testing::HeadlessUi;

TEST(ImGuiCompat, AFedKeyIsPressedOnItsFirstFrameAndRepeatsOnlyWhenAsked) {
  HeadlessUi ui;
  ImGuiIO& io = ImGui::GetIO();
  io.KeyRepeatDelay = 0.25f;
  io.KeyRepeatRate = 0.05f;  // frames are 1/30 s
  struct Seen {
    bool pressed = false, repeated = false, enter = false;
  };
  auto frame = [&](ImGuiKey key) {
    Seen s;
    ui.raw_frame([&] {
      s.pressed = key_pressed(key, false);
      s.repeated = key_pressed(key, true);
      s.enter = enter_pressed();
    });
    return s;
  };
  const struct {
    const char* name;
    ImGuiKey key;
    bool is_enter;
  } cases[] = {{"Enter", ImGuiKey_Enter, true},
               {"keypad Enter", kKeypadEnter, true},
               {"Space", ImGuiKey_Space, false},
               {"Right", ImGuiKey_RightArrow, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui.key(c.key, true);
    const Seen first = frame(c.key);
    EXPECT_TRUE(first.pressed);
    EXPECT_TRUE(first.repeated);
    EXPECT_EQ(first.enter, c.is_enter);
    // Held: no new press until the repeat delay has passed, then repeats.
    const Seen second = frame(c.key);
    EXPECT_FALSE(second.pressed);
    EXPECT_FALSE(second.repeated);
    EXPECT_FALSE(second.enter) << "a held Enter counted twice";
    int repeats = 0;
    for (int i = 0; i < 15; ++i) {
      const Seen held = frame(c.key);
      EXPECT_FALSE(held.pressed);
      EXPECT_FALSE(held.enter);
      repeats += held.repeated ? 1 : 0;
    }
    EXPECT_GT(repeats, 3) << "a held key never repeated";
    ui.key(c.key, false);
    EXPECT_FALSE(frame(c.key).repeated);
    // Up again: the next press counts once more.
    ui.key(c.key, true);
    EXPECT_TRUE(frame(c.key).pressed);
    ui.key(c.key, false);
    (void)frame(c.key);
  }
}

TEST(ImGuiCompat, AFedModifierHoldsUntilLetGo) {
  HeadlessUi ui;
  const ImGuiIO& io = ImGui::GetIO();
  const struct {
    const char* name;
    Modifier modifier;
    const bool ImGuiIO::*flag;
  } cases[] = {{"Ctrl", Modifier::ctrl, &ImGuiIO::KeyCtrl},
               {"Shift", Modifier::shift, &ImGuiIO::KeyShift},
               {"Alt", Modifier::alt, &ImGuiIO::KeyAlt},
               {"Super", Modifier::super, &ImGuiIO::KeySuper}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int held_frames = 0, others = 0;
    auto frame = [&] {
      ui.raw_frame([&] {
        held_frames += io.*c.flag ? 1 : 0;
        for (const auto& o : cases)
          if (o.flag != c.flag && io.*o.flag) ++others;
      });
    };
    ui.modifier(c.modifier, true);
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(held_frames, 3) << "the modifier did not stay down";
    EXPECT_EQ(others, 0);
    ui.modifier(c.modifier, false);
    held_frames = 0;
    frame();
    frame();
    EXPECT_EQ(held_frames, 0) << "the modifier stayed down after it was let go";
  }
}

// Two plain items, the first keyboard-focused: which of them Enter or Space
// asks for typed text or presses.
class FocusedItems : public ::testing::Test {
 protected:
  struct Seen {
    bool text_a = false, text_b = false;  // nav_asks_text_input
    int presses_a = 0, presses_b = 0;     // invisible_button
  };

  void SetUp() override {
    ui_.enable_keyboard();
    ui_.mouse_at(-100.0f, -100.0f);
    run(seen_);
    ImGui::SetFocusID(a_, window_);
    ImGui::GetCurrentContext()->NavDisableHighlight = false;
    run(seen_);
  }

  void run(Seen& seen) {
    ui_.frame([&] {
      window_ = ImGui::GetCurrentWindow();
      ImGui::BeginDisabled(disabled_);
      seen.presses_a += invisible_button("##a", ImVec2(80.0f, 30.0f)) ? 1 : 0;
      a_ = ImGui::GetItemID();
      seen.text_a = seen.text_a || nav_asks_text_input(a_);
      ImGui::EndDisabled();
      seen.presses_b += invisible_button("##b", ImVec2(80.0f, 30.0f)) ? 1 : 0;
      b_ = ImGui::GetItemID();
      seen.text_b = seen.text_b || nav_asks_text_input(b_);
    });
  }

  // What three frames saw: `key` down over the first, up over the second.
  Seen press(ImGuiKey key) {
    Seen seen;
    ui_.key(key, true);
    run(seen);
    ui_.key(key, false);
    run(seen);
    run(seen);
    return seen;
  }

  HeadlessUi ui_;
  ImGuiWindow* window_ = nullptr;
  ImGuiID a_ = 0, b_ = 0;
  bool disabled_ = false;
  Seen seen_;
};

TEST_F(FocusedItems, EnterAsksTheFocusedItemForTextAndPressesItOnce) {
  const ImGuiKey keys[] = {ImGuiKey_Enter, kKeypadEnter};
  for (const ImGuiKey key : keys) {
    SCOPED_TRACE(key == ImGuiKey_Enter ? "Enter" : "keypad Enter");
    const Seen seen = press(key);
    EXPECT_TRUE(seen.text_a);
    EXPECT_FALSE(seen.text_b) << "Enter went to an item without the focus";
    EXPECT_EQ(seen.presses_a, 1) << "Enter on a focused button";
    EXPECT_EQ(seen.presses_b, 0);
  }
}

TEST_F(FocusedItems, SpacePressesButAsksForNoText) {
  const Seen seen = press(ImGuiKey_Space);
  EXPECT_FALSE(seen.text_a);
  EXPECT_EQ(seen.presses_a, 1);
  EXPECT_EQ(seen.presses_b, 0);
}

TEST_F(FocusedItems, NothingFocusedNothingPressed) {
  ImGui::GetCurrentContext()->NavDisableHighlight = true;  // as after a mouse click
  const Seen seen = press(ImGuiKey_Enter);
  EXPECT_FALSE(seen.text_a);
  EXPECT_EQ(seen.presses_a, 0);
}

// A button disabled while it holds the focus (an action started elsewhere)
// ignores the keys that would press it.
TEST_F(FocusedItems, AButtonDisabledUnderTheFocusIgnoresEnterAndSpace) {
  disabled_ = true;
  run(seen_);
  const ImGuiKey keys[] = {ImGuiKey_Enter, kKeypadEnter, ImGuiKey_Space};
  for (const ImGuiKey key : keys) {
    const Seen seen = press(key);
    EXPECT_EQ(seen.presses_a, 0) << "key " << static_cast<int>(key);
    EXPECT_EQ(seen.presses_b, 0);
  }
}

}  // namespace
}  // namespace kv::ui::compat
