/*
 * Turns a mode number into a select, poll or epoll tracker and puts it into a new watcher or an
 * existing one. An unknown mode gives no tracker, and such a watcher's process() just sleeps until
 * its deadline.
 */
#include "socket_events.h"

namespace Daved::Platform {

std::shared_ptr<FdTracker> SocketEventsFactory::new_tracker() const {
  switch (mode_) {
    case SOCKET_EVENTS_MODE_SELECT:
      return aud_fdtracker_new_select();
    case SOCKET_EVENTS_MODE_POLL:
      return aud_fdtracker_new_poll(0);
    case SOCKET_EVENTS_MODE_EPOLL:
      return aud_fdtracker_new_epoll();
    default:
      return nullptr;
  }
}

std::shared_ptr<SocketEvents> SocketEventsFactory::createWithHooks(ISocketEventHooks *hooks) const {
  std::shared_ptr<SocketEvents> events = SocketEventsInterface::create_with_tracker(new_tracker());
  if (events) {
    events->set_event_hooks(hooks);
  }
  return events;
}

void SocketEventsFactory::updateEvents(ISocketEvents *events) const {
  // A null pointer or another ISocketEvents implementation is left as it is.
  if (auto *watcher = dynamic_cast<SocketEvents *>(events)) {
    watcher->set_fdtracker(new_tracker());
  }
}

}  // namespace Daved::Platform
