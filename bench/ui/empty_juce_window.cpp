// The framework's own idle floor: a window of the application's size and
// kind (no native title bar, not resizable) whose content paints one colour
// and does nothing else, built from the same JUCE modules as the program.
// app_idle_cpu starts it afresh for each of its measurements, measures it
// alone and kills it afterwards.
#include <juce_gui_basics/juce_gui_basics.h>

namespace {

class EmptyContent : public juce::Component {
 public:
  EmptyContent() { setSize(890, 520); }
  void paint(juce::Graphics &g) override { g.fillAll(juce::Colours::darkgrey); }
};

class EmptyWindowApplication : public juce::JUCEApplication {
 public:
  const juce::String getApplicationName() override { return "EmptyJuceWindow"; }
  const juce::String getApplicationVersion() override { return "1"; }
  bool moreThanOneInstanceAllowed() override { return true; }

  void initialise(const juce::String &) override {
    window = std::make_unique<juce::DocumentWindow>("EmptyJuceWindow", juce::Colours::black,
                                                    juce::DocumentWindow::allButtons);
    window->setUsingNativeTitleBar(false);
    window->setTitleBarHeight(0);
    window->setContentOwned(new EmptyContent(), true);
    window->setResizable(false, true);
    window->centreWithSize(window->getWidth(), window->getHeight());
    window->setVisible(true);
  }
  void shutdown() override { window.reset(); }
  void systemRequestedQuit() override { quit(); }

 private:
  std::unique_ptr<juce::DocumentWindow> window;
};

}  // namespace

START_JUCE_APPLICATION(EmptyWindowApplication)
