// JUCE's window system and the Xlib declarations it uses.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "DesktopWindow.h"

#include "EmbeddedPicture.h"

#include <X11/extensions/Xfixes.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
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

// The window manager states that enlarge a window past its fixed size.
constexpr const char *enlargedStates[] = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ",
                                          "_NET_WM_STATE_FULLSCREEN"};

// The window's _NET_WM_STATE atoms (none when it has no such property).
std::vector<Atom> windowStates(::Display *display, ::Window window) {
  auto &x = *juce::X11Symbols::getInstance();
  std::vector<Atom> states;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  const Atom netWmState = x.xInternAtom(display, "_NET_WM_STATE", False);
  if (x.xGetWindowProperty(display, window, netWmState, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
      data != nullptr) {
    // Xlib hands 32-bit items over as longs.
    if (type == XA_ATOM && format == 32)
      states.assign(reinterpret_cast<const Atom *>(data), reinterpret_cast<const Atom *>(data) + count);
    x.xFree(data);
  }
  return states;
}

// The enlarging states the window is in, a bit for each of
// `enlargedStates` (interned only if some window manager has named them
// before: a server that has never heard of them has no window in them).
unsigned heldStates(::Display *display, ::Window window) {
  auto &x = *juce::X11Symbols::getInstance();
  const auto states = windowStates(display, window);
  unsigned held = 0;
  for (unsigned i = 0; i < std::size(enlargedStates); ++i)
    if (const Atom atom = x.xInternAtom(display, enlargedStates[i], True);
        atom != None && std::find(states.begin(), states.end(), atom) != states.end())
      held |= 1u << i;
  return held;
}

// True when the window's size hints hold min = max = `size`.
bool hintsAreFixed(::Display *display, ::Window window, juce::Point<int> size) {
  auto &x = *juce::X11Symbols::getInstance();
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  bool fixed = false;
  if (x.xGetWindowProperty(display, window, XA_WM_NORMAL_HINTS, 0, 18, False, XA_WM_SIZE_HINTS, &type,
                           &format, &count, &after, &data) == Success &&
      data != nullptr) {
    // flags, x, y, width, height, then the least and the most size.
    if (type == XA_WM_SIZE_HINTS && format == 32 && count >= 9) {
      const long *hint = reinterpret_cast<const long *>(data);
      fixed = (hint[0] & (PMinSize | PMaxSize)) == (PMinSize | PMaxSize) && hint[5] == size.x &&
              hint[7] == size.x && hint[6] == size.y && hint[8] == size.y;
    }
    x.xFree(data);
  }
  return fixed;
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

unsigned enlargedStatesOf(juce::ComponentPeer &peer) {
  const XTarget target = targetOf(peer);
  if (target.display == nullptr || target.window == 0)
    return 0;
  juce::XWindowSystemUtilities::ScopedXLock lock;
  return heldStates(target.display, target.window);
}

void askToDrop(juce::ComponentPeer &peer, unsigned states) {
  const XTarget target = targetOf(peer);
  if (target.display == nullptr || target.window == 0 || states == 0)
    return;
  auto &x = *juce::X11Symbols::getInstance();
  juce::XWindowSystemUtilities::ScopedXLock lock;
  std::vector<Atom> named;
  for (unsigned i = 0; i < std::size(enlargedStates); ++i)
    if ((states & (1u << i)) != 0)
      named.push_back(x.xInternAtom(target.display, enlargedStates[i], False));
  // A request names at most two states.
  for (size_t i = 0; i < named.size(); i += 2) {
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.display = target.display;
    request.xclient.window = target.window;
    request.xclient.message_type = x.xInternAtom(target.display, "_NET_WM_STATE", False);
    request.xclient.format = 32;
    request.xclient.data.l[0] = 0;  // remove
    request.xclient.data.l[1] = static_cast<long>(named[i]);
    request.xclient.data.l[2] = i + 1 < named.size() ? static_cast<long>(named[i + 1]) : 0;
    request.xclient.data.l[3] = 1;  // from an application
    x.xSendEvent(target.display, x.xDefaultRootWindow(target.display), False,
                 SubstructureRedirectMask | SubstructureNotifyMask, &request);
  }
  x.xFlush(target.display);
}

std::optional<juce::Rectangle<int>> boundsOf(juce::ComponentPeer &peer) {
  const XTarget target = targetOf(peer);
  if (target.display == nullptr || target.window == 0)
    return std::nullopt;
  auto &x = *juce::X11Symbols::getInstance();
  juce::XWindowSystemUtilities::ScopedXLock lock;
  // The server's, not JUCE's: JUCE learns of a change only once it has read
  // the event, and its bounds may be stale.
  ::Window root = 0, child = 0;
  int left = 0, top = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  if (x.xGetGeometry(target.display, target.window, &root, &left, &top, &width, &height, &border, &depth) ==
          0 ||
      x.xTranslateCoordinates(target.display, target.window, root, 0, 0, &left, &top, &child) == 0)
    return std::nullopt;
  return juce::Rectangle<int>(left, top, static_cast<int>(width), static_cast<int>(height));
}

void moveTo(juce::ComponentPeer &peer, juce::Rectangle<int> bounds) {
  const XTarget target = targetOf(peer);
  if (target.display == nullptr || target.window == 0)
    return;
  auto &x = *juce::X11Symbols::getInstance();
  juce::XWindowSystemUtilities::ScopedXLock lock;
  // Without a frame of the manager's, the window's place and its frame's
  // are one.
  x.xMoveResizeWindow(target.display, target.window, bounds.getX(), bounds.getY(),
                      static_cast<unsigned int>(bounds.getWidth()),
                      static_cast<unsigned int>(bounds.getHeight()));
  x.xFlush(target.display);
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

struct FrameWatch::Connection {
  ::Display *display = nullptr;
  ::Window window = 0;
  juce::Point<int> size;
  std::function<void(FrameChange)> onChange;
  Atom managerSelection = None, netWmState = None, wmState = None;
  // The window's parent: the root, or a manager's frame.
  ::Window root = 0, parent = 0;
  // Where the window last stood at its fixed size outside a takeover.
  std::optional<juce::Point<int>> lastPlace;
  int fixesEventBase = 0;
  bool fixes = false;
  // Whether the window was last seen maximised or full screen.
  bool enlarged = false;
  // From a manager's taking the window over until its WM_STATE.
  bool takingOver = false;

  // Everything the server has sent, then one call for all of it.
  void readEvents() {
    auto &x = *juce::X11Symbols::getInstance();
    bool changed = false;
    FrameChange change;
    while (x.xPending(display) > 0) {
      XEvent event;
      x.xNextEvent(display, &event);
      changed = concerns(event) || changed;
      if (takesOver(event)) {
        if (!takingOver)
          change.placeBefore = lastPlace;
        takingOver = true;
        change.takeover = Takeover::begun;
      } else if (takingOver && event.type == PropertyNotify && event.xproperty.window == window &&
                 event.xproperty.atom == wmState && event.xproperty.state == PropertyNewValue) {
        takingOver = false;
        if (change.takeover == Takeover::none)
          change.takeover = Takeover::done;
      }
      if (event.type == ReparentNotify && event.xreparent.window == window)
        parent = event.xreparent.parent;
      if (event.type == ConfigureNotify && event.xconfigure.window == window) {
        changed = true;
        // A real event of a window in a frame is in the frame's terms; a
        // manager's synthetic one, like any of a child of the root, is in
        // the screen's.
        const auto &c = event.xconfigure;
        if (!takingOver && (c.send_event || parent == root) && c.width == size.x && c.height == size.y)
          lastPlace = juce::Point<int>(c.x, c.y);
      }
    }
    if (changed || change.takeover != Takeover::none) {
      if (onChange)
        onChange(change);
    }
  }

  bool takesOver(const XEvent &event) const {
    if (event.type == ReparentNotify)
      return event.xreparent.window == window;
    return fixes && event.type == fixesEventBase + XFixesSelectionNotify &&
           reinterpret_cast<const XFixesSelectionNotifyEvent &>(event).selection == managerSelection;
  }

  // Only what calls for the hints anew or for a state to be dropped: the
  // hints written back and a state left alone must not call again, or the
  // window and its manager would answer each other for ever.
  bool concerns(const XEvent &event) {
    switch (event.type) {
      case ReparentNotify:
      case MapNotify:
        return event.xany.window == window;
      case PropertyNotify:
        // A property deleted counts as written: the hints gone are hints lost.
        if (event.xproperty.window != window)
          return false;
        if (event.xproperty.atom == XA_WM_NORMAL_HINTS)
          return !hintsAreFixed(display, window, size);
        if (event.xproperty.atom == netWmState) {
          // Into such a state, and out of it again: the manager may leave
          // the window where the state put it.
          const bool wasEnlarged = std::exchange(enlarged, heldStates(display, window) != 0);
          return enlarged || wasEnlarged;
        }
        return false;
      default:
        if (fixes && event.type == fixesEventBase + XFixesSelectionNotify)
          return reinterpret_cast<const XFixesSelectionNotifyEvent &>(event).selection == managerSelection;
        return false;
    }
  }
};

FrameWatch::FrameWatch(juce::ComponentPeer &peer, juce::Point<int> size,
                       std::function<void(FrameChange)> onChange) {
  const XTarget target = targetOf(peer);
  if (target.display == nullptr || target.window == 0)
    return;
  auto &x = *juce::X11Symbols::getInstance();
  std::string displayName;
  {
    juce::XWindowSystemUtilities::ScopedXLock lock;
    displayName = DisplayString(target.display);
  }
  ::Display *display = x.xOpenDisplay(displayName.c_str());
  if (display == nullptr)
    return;
  auto watch = std::make_unique<Connection>();
  watch->display = display;
  watch->window = target.window;
  watch->size = size;
  watch->onChange = std::move(onChange);
  watch->netWmState = x.xInternAtom(display, "_NET_WM_STATE", False);
  watch->wmState = x.xInternAtom(display, "WM_STATE", False);
  const int screen = x.xDefaultScreen(display);
  watch->managerSelection = x.xInternAtom(display, ("WM_S" + std::to_string(screen)).c_str(), False);
  // Events of the window for this connection alone: JUCE's own selection on
  // its connection stays as it is.
  x.xSelectInput(display, target.window, StructureNotifyMask | PropertyChangeMask);
  ::Window *children = nullptr;
  unsigned int childCount = 0;
  if (x.xQueryTree(display, target.window, &watch->root, &watch->parent, &children, &childCount) == 0)
    watch->root = watch->parent = 0;
  if (children != nullptr)
    x.xFree(children);
  int fixesErrorBase = 0;
  watch->fixes = XFixesQueryExtension(display, &watch->fixesEventBase, &fixesErrorBase) != 0;
  if (watch->fixes)
    XFixesSelectSelectionInput(display, x.xRootWindow(display, screen), watch->managerSelection,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  x.xFlush(display);
  connection = std::move(watch);
  juce::LinuxEventLoop::registerFdCallback(x.xConnectionNumber(display),
                                           [watch = connection.get()](int) { watch->readEvents(); });
}

FrameWatch::~FrameWatch() {
  if (connection == nullptr)
    return;
  auto &x = *juce::X11Symbols::getInstance();
  juce::LinuxEventLoop::unregisterFdCallback(x.xConnectionNumber(connection->display));
  x.xCloseDisplay(connection->display);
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
