#include "OrvelaControlApplication.h"

#include "DesktopWindow.h"
#include "MainComponent.h"
#include "OrvelaLayout.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

int termWriteFd = -1;

void onTerminate(int) {
  const int saved = errno;
  if (termWriteFd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(termWriteFd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

OrvelaControlApplication::MainWindow::MainWindow()
    : juce::DocumentWindow("OrvelaControl",
                           juce::Desktop::getInstance().getDefaultLookAndFeel().findColour(
                               juce::ResizableWindow::backgroundColourId),
                           juce::DocumentWindow::allButtons) {
  setUsingNativeTitleBar(false);
  setTitleBarHeight(0);
  setContentOwned(new MainComponent(), true);
  setResizable(false, true);
  centreWithSize(getWidth(), getHeight());
  setVisible(true);
  home = getPosition();
  if (auto *peer = getPeer()) {
    desktop_window::publishIcon(*peer);
    frameWatch = std::make_unique<desktop_window::FrameWatch>(
        *peer, juce::Point<int>(OrvelaLayout::windowWidth, OrvelaLayout::windowHeight),
        [this](const desktop_window::FrameChange &change) {
          if (change.takeover == desktop_window::Takeover::begun) {
            takeoverEnds = std::chrono::steady_clock::now() + std::chrono::milliseconds(longestTakeoverMs);
            takeoverDone = false;
            // A move just before the takeover that JUCE has yet to report
            // still stands.
            if (change.placeBefore && !returnHome)
              home = *change.placeBefore;
          } else if (change.takeover == desktop_window::Takeover::done) {
            takeoverDone = true;
          }
          keepFixedFrame();
        });
  }
  keepFixedFrame();
}

void OrvelaControlApplication::MainWindow::keepFixedFrame() {
  // JUCE writes its own size hints (without the limits) while it moves the
  // window, and reports another client's resize from inside its event
  // handling: both are answered once it is done.
  triggerAsyncUpdate();
}

void OrvelaControlApplication::MainWindow::timerCallback() {
  stopTimer();
  keepFixedFrame();
}

void OrvelaControlApplication::MainWindow::handleAsyncUpdate() {
  if (auto *peer = getPeer())
    keepSizeAndPlace(*peer);
  // A placing that came before the manager's last step has been answered.
  if (std::exchange(takeoverDone, false))
    takeoverEnds = {};
}

void OrvelaControlApplication::MainWindow::keepSizeAndPlace(juce::ComponentPeer &peer) {
  const auto bounds = desktop_window::boundsOf(peer);
  if (!bounds)
    return;
  const juce::Rectangle<int> fixedSize(OrvelaLayout::windowWidth, OrvelaLayout::windowHeight);
  const unsigned states = desktop_window::enlargedStatesOf(peer);
  const auto now = std::chrono::steady_clock::now();
  const bool fixed = states == 0 && bounds->getWidth() == fixedSize.getWidth() &&
                     bounds->getHeight() == fixedSize.getHeight();
  if (fixed && (bounds->getPosition() == home || (!returnHome && now >= takeoverEnds))) {
    // At its size and where it belongs, or moved there by a move alone.
    home = bounds->getPosition();
    returnHome = false;
    desktop_window::publishFixedFrame(peer, fixedSize.withPosition(home));
    return;
  }
  // A state, another size, or a place that a state or a manager's takeover
  // gave the window, to be refused. Whatever answers a refusal with the same
  // again gets it again only after a pause, so that the two do not answer
  // each other without end; the window's own changes come back as events
  // and are no new refusal.
  const Refused refused{states, *bounds};
  const bool again = lastRefused == refused;
  if (again && now < refuseAgainAt) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(refuseAgainAt - now);
    startTimer(juce::jmax(1, static_cast<int>(wait.count())));
    return;
  }
  refusalPauseMs = again ? juce::jmin(refusalPauseMs * 2, longestRefusalPauseMs) : firstRefusalPauseMs;
  lastRefused = refused;
  refuseAgainAt = now + std::chrono::milliseconds(refusalPauseMs);
  // Looked at again after the pause, in case nothing is heard meanwhile: a
  // request may be lost on a manager that is busy or only just starting.
  startTimer(refusalPauseMs);
  if (states != 0) {
    // The manager gives the size back once the state is gone; setting it
    // back meanwhile would only fight the manager over it. The place is not
    // always given back: that is seen to once the state has gone.
    desktop_window::askToDrop(peer, states);
    returnHome = true;
  } else {
    // Another size, with whatever place came with it, or a place the window
    // was given and did not choose: back to its size where it belongs.
    desktop_window::moveTo(peer, fixedSize.withPosition(home));
  }
  desktop_window::publishFixedFrame(peer, fixedSize.withPosition(home));
}

void OrvelaControlApplication::MainWindow::paint(juce::Graphics &g) {
  juce::DocumentWindow::paint(g);
  // The first paint sets the window's place once more, hints and all.
  if (!paintedOnce) {
    paintedOnce = true;
    triggerAsyncUpdate();
  }
}

void OrvelaControlApplication::MainWindow::moved() {
  juce::DocumentWindow::moved();
  keepFixedFrame();
}

void OrvelaControlApplication::MainWindow::resized() {
  juce::DocumentWindow::resized();
  keepFixedFrame();
}

void OrvelaControlApplication::MainWindow::focusGained(FocusChangeType) {
  if (auto *content = getContentComponent(); content != nullptr && content->isShowing())
    content->grabKeyboardFocus();
}

void OrvelaControlApplication::MainWindow::closeButtonPressed() {
  if (auto *app = juce::JUCEApplication::getInstance(); app != nullptr)
    app->systemRequestedQuit();
}

OrvelaControlApplication::~OrvelaControlApplication() {
  mainWindow.reset();
}

void OrvelaControlApplication::initialise(const juce::String &) {
  if (::pipe2(termPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    termWriteFd = termPipe[1];
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    juce::LinuxEventLoop::registerFdCallback(termPipe[0], [this](int fd) {
      char buffer[16];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      systemRequestedQuit();
    });
  }
  // A display that goes away ends the process at once: nothing more can be
  // shown, and JUCE's own teardown would only fail on the dead connection.
  // The Daved connection is still ended as at a quit.
  desktop_window::exitWhenTheDisplayIsLost([this] {
    if (mainWindow != nullptr)
      if (auto *main = dynamic_cast<MainComponent *>(mainWindow->getContentComponent()))
        main->endConnectionWithoutWindow();
  });
  mainWindow = std::make_unique<MainWindow>();
}

void OrvelaControlApplication::shutdown() {
  mainWindow.reset();
  if (termPipe[0] >= 0) {
    juce::LinuxEventLoop::unregisterFdCallback(termPipe[0]);
    ::signal(SIGTERM, SIG_DFL);
    termWriteFd = -1;
    ::close(termPipe[0]);
    ::close(termPipe[1]);
    termPipe[0] = termPipe[1] = -1;
  }
}

void OrvelaControlApplication::systemRequestedQuit() {
  juce::MessageManager::getInstance()->stopDispatchLoop();
}
