#include "x_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
  if (XGetWindowAttributes(display, window, &attributes) != 0 &&
      XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child) != 0) {
    if (XSizeHints *hints = XAllocSizeHints()) {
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
  XDestroyWindow(connection->display, connection->window);
  XCloseDisplay(connection->display);
}

std::string OtherWindow::id() const {
  return connection != nullptr ? std::to_string(connection->window) : std::string();
}

}  // namespace app_process
