// The message manager the JUCE timers of device control need (the
// temperature logger's minute timer), for the whole test program.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

namespace {

class JuceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { juce::MessageManager::getInstance(); }
  void TearDown() override {
    juce::DeletedAtShutdown::deleteAll();
    juce::MessageManager::deleteInstance();
  }
};

const auto *const environment = ::testing::AddGlobalTestEnvironment(new JuceEnvironment);

}  // namespace
