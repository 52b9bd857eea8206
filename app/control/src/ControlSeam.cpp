/*
 * Hands requests to the worker through atomic flags and mutex-guarded inputs, and wakes it by two
 * routes, an eventfd and an event.
 */
#include "ControlSeam.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

ControlSeam::ControlSeam() {
  eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (eventFd < 0) {
    throw std::runtime_error("cannot create the worker's wake-up eventfd");
  }
}

ControlSeam::~ControlSeam() {
  ::close(eventFd);
}

void ControlSeam::raise(Flag &flag) {
  flag.store(true, std::memory_order_release);
  // Counted after the flag is set: a worker that sees the new count finds the flag too.
  raises.fetch_add(1, std::memory_order_acq_rel);
  wake();
}

void ControlSeam::tryFirmwareUpdate(std::string target, juce::File file) {
  raise(firmwareUpdatePending, [&](ControlInputs &in) {
    in.firmwareTarget = std::move(target);
    in.firmwarePath = std::move(file);
  });
}

ControlInputs ControlSeam::copyInputs() {
  std::lock_guard<std::mutex> guard(inputsMutex);
  return inputs;
}

void ControlSeam::wake() {
  signalWakeUpFd();
  wakeEvent.signal();
}

void ControlSeam::signalWakeUpFd() {
  const std::uint64_t one = 1;
  // A full counter (never in practice) still leaves the fd readable.
  [[maybe_unused]] const ssize_t written = ::write(eventFd, &one, sizeof one);
}

bool ControlSeam::waitForWakeUp(int ms) {
  return wakeEvent.wait(ms);
}

void ControlSeam::drainWakeUpFd() {
  // One read takes the whole count back to zero, so ten signals need one drain; with nothing
  // signalled, the non-blocking read returns at once.
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(eventFd, &count, sizeof count);
}
