/*
 * Asks the owner of the CLIPBOARD selection for its text over a connection made for the one call,
 * then polls for the answer until a deadline. Connection and window are gone again on return, so
 * calls share no state.
 */
#include "x_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <thread>

namespace app_process {

std::string clipboardText(std::chrono::milliseconds limit, const std::function<void()> &nudge) {
  Display *display = XOpenDisplay(nullptr);
  if (display == nullptr)
    return {};
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom property = XInternAtom(display, "APP_PROCESS_CLIPBOARD", False);
  // The owner answers by writing to this property on our window, which therefore has to exist but
  // is never mapped.
  XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
  XFlush(display);
  std::string text;
  const auto end = std::chrono::steady_clock::now() + limit;
  auto nextNudge = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < end) {
    if (XPending(display) == 0) {
      if (std::chrono::steady_clock::now() >= nextNudge) {
        nudge();
        // Counts on from the planned time, not from now, so the 10 ms sleeps don't add up.
        nextNudge += std::chrono::milliseconds(200);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != SelectionNotify || event.xselection.requestor != window)
      continue;
    // None means there is no owner or it refused UTF8_STRING; the wait then ends with empty text.
    if (event.xselection.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char *data = nullptr;
      // The length counts 32-bit units, so 1L << 22 reads at most 16 MiB.
      if (XGetWindowProperty(display, window, property, 0, 1L << 22, False, AnyPropertyType, &type, &format,
                             &count, &after, &data) == Success &&
          data != nullptr) {
        if (format == 8)
          text.assign(reinterpret_cast<const char *>(data), count);
        XFree(data);
      }
    }
    break;
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return text;
}

}  // namespace app_process
