// The GUI tests' environment: JUCE's GUI initialised once on the main
// thread, and every JUCE assertion turned into a test failure.
#include "gui_test_support.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <atomic>
#include <iostream>
#include <memory>

namespace {

class AssertionsFailTests : public juce::Logger {
  void logMessage(const juce::String &message) override {
    std::cerr << message << std::endl;
    if (message.startsWith("JUCE Assertion failure"))
      ADD_FAILURE() << message;
  }
};

int reportXError(Display *, XErrorEvent *event) {
  std::cerr << "X error " << int(event->error_code) << " for request " << int(event->request_code)
            << std::endl;
  return 0;
}

class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    juce::Logger::setCurrentLogger(&logger);
    gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    // JUCE installs its X error handler only in a standalone application;
    // the tests get the same behaviour (the error is reported, the process
    // goes on) from one of their own.
    XSetErrorHandler(reportXError);
  }
  void TearDown() override {
    gui.reset();
    juce::Logger::setCurrentLogger(nullptr);
  }

 private:
  AssertionsFailTests logger;
  std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};

[[maybe_unused]] auto *const environment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

}  // namespace

bool runMessagesUntil(const std::function<bool()> &done, int limitMs) {
  const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(limitMs);
  while (!done()) {
    if (juce::Time::getMillisecondCounter() > end)
      return false;
    juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
  }
  return true;
}

bool deliverPendingMessages(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // Shared with the message, which may outlive a wait that gave up.
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    juce::MessageManager::callAsync([delivered] { delivered->store(true); });
    if (!runMessagesUntil([&] { return delivered->load(); }))
      return false;
  }
  return true;
}
