/*
 * Cross-thread event queue: hands work from any thread to the thread that
 * runs the event loop.
 *
 * A thread pushes a function; the queue appends it under its lock and wakes
 * the loop with a small datagram sent over loopback to the queue's own signal
 * socket. The owner watches that socket for reading and calls Process() from
 * the read callback, which runs every queued function on the loop's thread,
 * in push order:
 *
 *   auto queue = std::make_shared<Daved::EventQueue>();   // throws on failure
 *   aud_event_loop_socket_update(loop, queue->GetSignalSocket(), AUD_SOCKET_EVENT_READ, on_signal,
 *                                queue.get(), AUD_SOCKET_UPDATE_NEW);
 *   // on_signal (loop thread): static_cast<Daved::EventQueue *>(user)->Process();
 *   // any thread:              queue->Push([=] { handle(frame); });
 *
 * A burst of pushes costs one wake-up, and the signal socket takes datagrams
 * only from the queue's own sender, so no other process can wake the loop.
 * A function that throws is logged and the rest of its batch still runs.
 * Pushing threads must have stopped, and the socket's watch must be removed,
 * before the queue is destroyed.
 */
#ifndef DAVED_EVENT_QUEUE_H
#define DAVED_EVENT_QUEUE_H

#include <deque>
#include <functional>
#include <mutex>

#include "aud_error.h"
#include "aud_socket.h"

namespace Daved {

class EventQueue {
 public:
  // Opens and binds the loopback sockets; throws std::runtime_error with the
  // text of the failing step's error code (nothing is left open).
  EventQueue();
  // Closes both sockets; queued functions are destroyed without running.
  ~EventQueue();

  EventQueue(const EventQueue &) = delete;
  EventQueue &operator=(const EventQueue &) = delete;

  // Any thread. Queues fn and, when it is the first of a batch, wakes the
  // loop. The result is the wake-up send's; fn stays queued even when that
  // send fails, and the next push sends again.
  aud_error_t Push(std::function<void()> fn);

  // Loop thread. Runs every function queued so far, in order; functions
  // pushed meanwhile run at the next Process. A function that throws (an
  // empty one included) is logged at Error and the batch goes on.
  void Process();

  // Loop thread. Discards every queued function without running it.
  void Clear();

  // The socket for the owner to watch for reading.
  aud_socket_t GetSignalSocket() const { return signal_socket_; }

 private:
  void DrainSignalSocket();
  void CloseSockets();

  aud_sockaddr destination_;
  aud_socket_t signal_socket_ = AUD_SOCKET_INVALID;
  aud_socket_t sender_socket_ = AUD_SOCKET_INVALID;
  std::deque<std::function<void()>> queue_;
  // Guards queue_ and wake_failed_ only; never held while a function runs or
  // a datagram moves.
  std::mutex mutex_;
  bool wake_failed_ = false;
};

}  // namespace Daved

#endif  // DAVED_EVENT_QUEUE_H
