#include "EventQueue.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "dt_log.h"

namespace Daved {

namespace {

// The wake-up datagram: the int -1. Its content is never examined.
constexpr uint8_t kWakeUp[4] = {0xff, 0xff, 0xff, 0xff};

// The aud_ layer connects only fresh sockets; the signal socket must keep the
// port it is bound to when it is tied to the sender.
aud_error_t connect_existing(aud_socket_t sock, const aud_sockaddr &peer) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = peer.inet.port;
  sin.sin_addr.s_addr = peer.inet.addr;
  if (connect(sock, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) < 0) {
    return aud_error_from_system_error(errno);
  }
  return AUD_SUCCESS;
}

void log_thrown(const char *what) {
  dt_log(DT_LOG_ERROR, "EventQueue: a queued function threw: %s\n", what);
}

}  // namespace

EventQueue::EventQueue() {
  aud_sockaddr loopback;
  aud_sockaddr sender;
  aud_error_t result = aud_socket_init_datagram(&signal_socket_, AF_INET);
  if (result == AUD_SUCCESS) {
    result = aud_socket_set_blocking(signal_socket_, 0);
  }
  if (result == AUD_SUCCESS) {
    result = aud_sockaddr_init_inet(&loopback, htonl(INADDR_LOOPBACK), 0);
  }
  if (result == AUD_SUCCESS) {
    result = aud_socket_bind(signal_socket_, &loopback);
  }
  if (result == AUD_SUCCESS) {
    result = aud_socket_get_name(signal_socket_, &destination_);
  }
  if (result == AUD_SUCCESS) {
    result = aud_sockaddr_init_inet(&destination_, htonl(INADDR_LOOPBACK), aud_sockaddr_port(&destination_));
  }
  // Both ends are connected to each other, so the signal socket accepts
  // datagrams from this queue's sender only.
  if (result == AUD_SUCCESS) {
    result = aud_socket_connect_datagram(&sender_socket_, &destination_);
  }
  if (result == AUD_SUCCESS) {
    result = aud_socket_get_name(sender_socket_, &sender);
  }
  if (result == AUD_SUCCESS) {
    result = connect_existing(signal_socket_, sender);
  }
  if (result != AUD_SUCCESS) {
    CloseSockets();
    aud_errbuf_t buf;
    throw std::runtime_error(aud_error_message(result, buf));
  }
  // Whatever reached the port before it was tied to the sender.
  DrainSignalSocket();
}

EventQueue::~EventQueue() {
  CloseSockets();
}

void EventQueue::CloseSockets() {
  aud_socket_close(&sender_socket_);
  aud_socket_close(&signal_socket_);
}

aud_error_t EventQueue::Push(std::function<void()> fn) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      queue_.push_back(std::move(fn));
    } catch (const std::bad_alloc &) {
      return AUD_ERR_NOMEMORY;
    }
    // A non-empty queue has had its wake-up sent already, unless that send
    // failed: then this push tries again.
    wake = queue_.size() == 1 || wake_failed_;
    wake_failed_ = false;
  }
  if (!wake) {
    return AUD_SUCCESS;
  }
  size_t len = sizeof kWakeUp;
  const aud_error_t result = aud_socket_send(sender_socket_, kWakeUp, &len);
  if (result != AUD_SUCCESS) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_failed_ = true;
  }
  return result;
}

void EventQueue::DrainSignalSocket() {
  uint8_t buf[sizeof kWakeUp];
  for (;;) {
    size_t len = sizeof buf;
    if (aud_socket_recv(signal_socket_, buf, &len) != AUD_SUCCESS || len == 0) {
      return;
    }
  }
}

void EventQueue::Process() {
  DrainSignalSocket();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(queue_);
    wake_failed_ = false;
  }
  // An exception must not leave here: it would unwind through the event
  // loop's C callbacks and lose the rest of the batch.
  for (std::function<void()> &fn : batch) {
    try {
      fn();
    } catch (const std::exception &e) {
      log_thrown(e.what());
    } catch (...) {
      log_thrown("unknown exception");
    }
  }
}

void EventQueue::Clear() {
  DrainSignalSocket();
  std::deque<std::function<void()>> discarded;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    discarded.swap(queue_);
    wake_failed_ = false;
  }
}

}  // namespace Daved
