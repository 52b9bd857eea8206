/*
 * Watches and changes windows by id over X connections of its own, so the server sees a client
 * apart from the window's owner. The free functions open and close a connection within each call,
 * while the classes hold theirs until destruction. In the classes a null connection means the
 * display could not be opened, and their methods then do nothing or return an empty or zero
 * result. StateKeeper also runs a thread, which has the display to itself from its start until it
 * is joined.
 */
#include "x_window.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace app_process {

struct WindowSizes::Connection {
  Display *display = nullptr;
  Window window = 0;
};

WindowSizes::WindowSizes(unsigned long id) {
  Display *display = XOpenDisplay(nullptr);
  if (display == nullptr)
    return;
  connection = std::make_unique<Connection>();
  connection->display = display;
  connection->window = static_cast<Window>(id);
  XSelectInput(display, connection->window, StructureNotifyMask);
  // Waits until the server has taken the event selection, so a resize right after the constructor
  // is not missed.
  XSync(display, False);
}

WindowSizes::~WindowSizes() {
  if (connection != nullptr)
    XCloseDisplay(connection->display);
}

std::vector<std::pair<int, int>> WindowSizes::since() {
  std::vector<std::pair<int, int>> sizes;
  if (connection == nullptr)
    return sizes;
  // The server answers a round trip only after it has sent every event it
  // made before.
  XSync(connection->display, False);
  while (XPending(connection->display) > 0) {
    XEvent event;
    XNextEvent(connection->display, &event);
    // The mask also brings events such as map and unmap, which are dropped. A move alone gives a
    // ConfigureNotify too, so the same size can appear twice in a row.
    if (event.type == ConfigureNotify && event.xconfigure.window == connection->window)
      sizes.emplace_back(event.xconfigure.width, event.xconfigure.height);
  }
  return sizes;
}

unsigned long frameOf(unsigned long id) {
  Display *display = XOpenDisplay(nullptr);
  if (display == nullptr)
    return 0;
  Window root = 0, parent = 0;
  Window *children = nullptr;
  unsigned int count = 0;
  // Only the direct parent is looked at. A root parent becomes 0, the same result as a failed
  // query.
  if (XQueryTree(display, static_cast<Window>(id), &root, &parent, &children, &count) == 0 || parent == root)
    parent = 0;
  if (children != nullptr)
    XFree(children);
  XCloseDisplay(display);
  return parent;
}

void writeSizeHintsWithoutLimits(unsigned long id) {
  Display *display = XOpenDisplay(nullptr);
  if (display == nullptr)
    return;
  const Window window = static_cast<Window>(id);
  XWindowAttributes attributes;
  Window child = 0;
  int x = 0, y = 0;
  // The attributes give a position relative to the parent, which may be a frame, so the window's
  // origin is translated to root coordinates instead.
  if (XGetWindowAttributes(display, window, &attributes) != 0 &&
      XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child) != 0) {
    if (XSizeHints *hints = XAllocSizeHints()) {
      // The call below replaces the whole property, so limits set earlier vanish because their
      // flags are absent here.
      hints->flags = USPosition | USSize;
      hints->x = x;
      hints->y = y;
      hints->width = attributes.width;
      hints->height = attributes.height;
      XSetWMNormalHints(display, window, hints);
      XFree(hints);
    }
  }
  XSync(display, False);
  XCloseDisplay(display);
}

struct OtherWindow::Connection {
  Display *display = nullptr;
  Window window = 0;
};

OtherWindow::OtherWindow() {
  Display *display = XOpenDisplay(nullptr);
  if (display == nullptr)
    return;
  connection = std::make_unique<Connection>();
  connection->display = display;
  connection->window = XCreateSimpleWindow(display, DefaultRootWindow(display), 20, 20, 200, 100, 0, 0, 0);
  XStoreName(display, connection->window, "another program");
  XMapWindow(display, connection->window);
  XSync(display, False);
}

OtherWindow::~OtherWindow() {
  if (connection == nullptr)
    return;
  // Closing the connection would also destroy the window, as the server frees what a client made.
  XDestroyWindow(connection->display, connection->window);
  XCloseDisplay(connection->display);
}

std::string OtherWindow::id() const {
  return connection != nullptr ? std::to_string(connection->window) : std::string();
}

// Everything but the two atomics is set before the thread starts; requests and stop are what both
// threads touch while it runs.
struct StateKeeper::Connection {
  Display *display = nullptr;
  Window window = 0, root = 0;
  Atom netWmState = None;
  std::vector<Atom> states;
  int width = 0, height = 0;
  std::atomic<int> requests{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  // Compares the lists in order, so the same atoms in another order count as a change. A missing
  // property reads as an empty list.
  bool stateKept() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    std::vector<Atom> now;
    if (XGetWindowProperty(display, window, netWmState, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      // Xlib hands over format 32 items as longs, even where a long has 64 bits, so they can be
      // read as Atoms.
      if (type == XA_ATOM && format == 32)
        now.assign(reinterpret_cast<const Atom *>(data), reinterpret_cast<const Atom *>(data) + count);
      XFree(data);
    }
    return now == states;
  }
  // Writing only on a difference matters: each write raises a PropertyNotify that leads back here,
  // and an unconditional one would never end.
  void keepState() {
    if (!stateKept())
      XChangeProperty(display, window, netWmState, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char *>(states.data()),
                      static_cast<int>(states.size()));
  }
  // Ends by itself in the same way. On a 1920x1080 screen, an event of 1280x720 causes a resize,
  // and that resize's own event of 1920x1080 at 0,0 causes nothing more.
  void keepSize(const XConfigureEvent &e) {
    if (e.x != 0 || e.y != 0 || e.width != width || e.height != height)
      XMoveResizeWindow(display, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  }
  void run() {
    // State and size are set once up front, since no event tells of what was already different
    // before listening began.
    keepState();
    XMoveResizeWindow(display, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(display);
    while (!stop) {
      if (XPending(display) == 0) {
        // Waits on the socket only once Xlib's own queue is empty, as events already read no
        // longer wake poll. The 50 ms timeout bounds how long a stop goes unnoticed.
        pollfd p{ConnectionNumber(display), POLLIN, 0};
        ::poll(&p, 1, 50);
        continue;
      }
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ClientMessage && event.xclient.message_type == netWmState &&
          event.xclient.window == window)
        ++requests;
      if (event.type == PropertyNotify && event.xproperty.window == window &&
          event.xproperty.atom == netWmState)
        keepState();
      if (event.type == ConfigureNotify && event.xconfigure.window == window)
        keepSize(event.xconfigure);
      XFlush(display);
    }
  }
};

StateKeeper::StateKeeper(unsigned long id, std::vector<std::string> names) {
  Display *display = XOpenDisplay(nullptr);
  if (display == nullptr)
    return;
  connection = std::make_unique<Connection>();
  auto &c = *connection;
  c.display = display;
  c.window = static_cast<Window>(id);
  c.root = DefaultRootWindow(display);
  c.netWmState = XInternAtom(display, "_NET_WM_STATE", False);
  for (const auto &name : names)
    c.states.push_back(XInternAtom(display, name.c_str(), False));
  c.width = DisplayWidth(display, DefaultScreen(display));
  c.height = DisplayHeight(display, DefaultScreen(display));
  XSelectInput(display, c.window, StructureNotifyMask | PropertyChangeMask);
  // Requests sent to the root for a manager reach every client that
  // listens to its children's changes.
  XSelectInput(display, c.root, SubstructureNotifyMask);
  XSync(display, False);
  // The thread refers to the Connection on the heap, so it must be joined before that is freed.
  c.thread = std::thread([&c] { c.run(); });
}

StateKeeper::~StateKeeper() {
  if (connection == nullptr)
    return;
  // A set stop means release() has already joined the thread, and joining again would throw.
  if (!connection->stop) {
    connection->stop = true;
    connection->thread.join();
  }
  XCloseDisplay(connection->display);
}

int StateKeeper::requests() const {
  return connection != nullptr ? connection->requests.load() : 0;
}

void StateKeeper::release() {
  if (connection == nullptr || connection->stop)
    return;
  connection->stop = true;
  connection->thread.join();
  // Comes after the join, since a running thread would see the deletion and put the states back.
  XDeleteProperty(connection->display, connection->window, connection->netWmState);
  XSync(connection->display, False);
}

}  // namespace app_process
