// The command keys on the real window under a window manager, pressed as a
// user presses them and never after a click in the window: the window has
// them as soon as the X server gives it the input focus, and again after the
// calibration code field has closed, whichever way it closed.
#include "app_process_support.h"
#include "x_window.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace app_process;

// Where the log panel and the code field lie in the window.
const juce::Rectangle<int> kLogPanel{280, 60, 450, 420};
const juce::Rectangle<int> kCodeField{345, 245, 200, 30};

struct Keys {
  RunningApp &app;
  std::string id;
  // The window as it first showed, before any key.
  juce::Image start;

  juce::Image shot(const std::string &name) {
    return screenshot(
        id, std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + name);
  }
  bool fieldShown() { return differingPixels(shot("field"), start, kCodeField) > 1000; }
  bool fieldGone() { return differingPixels(shot("field_gone"), start, kCodeField) == 0; }
  bool logShown() {
    return differingPixels(shot("log"), start, kLogPanel) > kLogPanel.getWidth() * kLogPanel.getHeight() / 2;
  }
  // Keys pressed with no window named: they go where the X focus is.
  static void press(const std::string &keys) { output("xdotool key " + keys); }
  bool hasTheFocus() {
    return eventually([&] { return focusedWindow() == id; });
  }
};

TEST(AppKeys, TheCommandKeysWorkWithoutAClickAtFirstAndOnceTheCodeFieldHasClosed) {
  struct Case {
    const char *name;
    // Opens and closes the code field (nothing: the window as it first shows).
    std::function<void(Keys &)> before;
  };
  const auto openField = [](Keys &k) {
    return retryStep([] { Keys::press("ctrl+alt+s"); }, [&] { return k.fieldShown(); });
  };
  const Case cases[] = {
      {"at first", [](Keys &) {}},
      {"after Return",
       [&](Keys &k) {
         ASSERT_TRUE(openField(k));
         // Typed into the field, Shift+Q is a letter of the code, not Quit.
         Keys::press("shift+q");
         ASSERT_TRUE(keepsHolding([&] { return k.app.running() && k.fieldShown(); }));
         ASSERT_TRUE(retryStep([] { Keys::press("Return"); }, [&] { return k.fieldGone(); }));
       }},
      {"after Escape",
       [&](Keys &k) {
         ASSERT_TRUE(openField(k));
         ASSERT_TRUE(retryStep([] { Keys::press("Escape"); }, [&] { return k.fieldGone(); }));
       }},
      {"after the focus went to another program and came back",
       [&](Keys &k) {
         ASSERT_TRUE(openField(k));
         {
           OtherWindow other;
           ASSERT_FALSE(other.id().empty());
           ASSERT_TRUE(eventually([&] { return focusedWindow() == other.id(); }));
           EXPECT_TRUE(eventually([&] { return k.fieldGone(); }));
         }
         // The manager gives the focus back once the other window has gone.
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WindowManager manager;
    ASSERT_GT(manager.pid, 0);
    RunningApp app;
    Keys keys{app, app.window(), {}};
    ASSERT_FALSE(keys.id.empty());
    ASSERT_TRUE(keys.hasTheFocus());
    ASSERT_TRUE(firstPaintShown(keys.id));
    keys.start = keys.shot("start");
    c.before(keys);
    if (::testing::Test::HasFatalFailure())
      return;
    ASSERT_TRUE(keys.hasTheFocus());

    EXPECT_TRUE(retryStep([] { Keys::press("shift+l"); }, [&] { return keys.logShown(); }));
    EXPECT_TRUE(retryStep([] { Keys::press("shift+q"); }, [&] { return !app.running(); }));
    EXPECT_EQ(app.waitForExit(), 0);
  }
}

}  // namespace
