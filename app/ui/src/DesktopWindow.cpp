// JUCE's window system and the Xlib declarations it uses.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "DesktopWindow.h"

#include "EmbeddedPicture.h"

#include <unistd.h>

#include <utility>
#include <vector>

namespace desktop_window {

namespace {

// The Motif window-manager hints: which fields count, the functions the
// window manager offers and the decorations it draws.
constexpr long motifFunctionsField = 1, motifDecorationsField = 2;
constexpr long motifMove = 4, motifMinimise = 8, motifClose = 32;

struct XTarget {
  ::Display *display = nullptr;
  ::Window window = 0;
};

XTarget targetOf(juce::ComponentPeer &peer) {
  auto *system = juce::XWindowSystem::getInstanceWithoutCreating();
  return {system != nullptr ? system->getDisplay() : nullptr,
          static_cast<::Window>(reinterpret_cast<juce::pointer_sized_uint>(peer.getNativeHandle()))};
}

std::function<void()> &lastWords() {
  static std::function<void()> callback;
  return callback;
}

int onDisplayLost(::Display *) {
  static constexpr char line[] = "OrvelaControl: lost the display\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line, sizeof line - 1);
  if (lastWords())
    lastWords()();
  ::_exit(1);
}

}  // namespace

void publishFixedFrame(juce::ComponentPeer &peer, juce::Rectangle<int> bounds) {
  const XTarget target = targetOf(peer);
  if (target.display == nullptr || target.window == 0)
    return;
  auto &x = *juce::X11Symbols::getInstance();
  juce::XWindowSystemUtilities::ScopedXLock lock;
  if (XSizeHints *hints = x.xAllocSizeHints()) {
    hints->flags = USPosition | USSize | PMinSize | PMaxSize;
    hints->x = bounds.getX();
    hints->y = bounds.getY();
    hints->width = hints->min_width = hints->max_width = bounds.getWidth();
    hints->height = hints->min_height = hints->max_height = bounds.getHeight();
    x.xSetWMNormalHints(target.display, target.window, hints);
    x.xFree(hints);
  }
  // Created if the server does not know it yet: with no window manager
  // running, nobody has.
  const Atom motif = x.xInternAtom(target.display, "_MOTIF_WM_HINTS", False);
  const long motifHints[5] = {motifFunctionsField | motifDecorationsField,
                              motifMove | motifMinimise | motifClose, 0, 0, 0};
  x.xChangeProperty(target.display, target.window, motif, motif, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(motifHints), 5);
}

void publishIcon(juce::ComponentPeer &peer) {
  const XTarget target = targetOf(peer);
  if (target.display == nullptr || target.window == 0)
    return;
  // Width, height, then the rows of ARGB pixels, for each size.
  std::vector<unsigned long> data;
  for (const juce::Image &icon :
       {EMBEDDED_PICTURE(orvela_control_48_png), EMBEDDED_PICTURE(orvela_control_128_png)}) {
    if (!icon.isValid())
      continue;
    data.push_back(static_cast<unsigned long>(icon.getWidth()));
    data.push_back(static_cast<unsigned long>(icon.getHeight()));
    for (int y = 0; y < icon.getHeight(); ++y)
      for (int x = 0; x < icon.getWidth(); ++x)
        data.push_back(icon.getPixelAt(x, y).getARGB());
  }
  if (data.empty())
    return;
  auto &x = *juce::X11Symbols::getInstance();
  juce::XWindowSystemUtilities::ScopedXLock lock;
  const Atom netWmIcon = x.xInternAtom(target.display, "_NET_WM_ICON", False);
  x.xChangeProperty(target.display, target.window, netWmIcon, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
}

void exitWhenTheDisplayIsLost(std::function<void()> beforeExit) {
  lastWords() = std::move(beforeExit);
  // JUCE installs its own handler when it opens the display: that comes
  // first, then this one replaces it.
  auto *system = juce::XWindowSystem::getInstance();
  if (system == nullptr || system->getDisplay() == nullptr) {
    // No display to show a window on: JUCE would go on without one for ever.
    static constexpr char line[] = "OrvelaControl: cannot open the display\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line, sizeof line - 1);
    ::_exit(1);
  }
  juce::X11Symbols::getInstance()->xSetIOErrorHandler(onDisplayLost);
}

}  // namespace desktop_window
