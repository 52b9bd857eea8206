// WorkerInput: what the GUI hands to the Daved worker thread.
//
// The message thread never talks to the Daved stack. It writes the values the
// worker needs under `lock`, raises an atomic request flag, and calls wake();
// the worker takes each raised flag once per pass with one exchange that reads
// and clears it, and only then reads the values it guards, under `lock`.
// Requests raised while no device is reachable are dropped by the worker, not
// queued.
//
// The shell raises the flags its commands and the service panel own; the
// worker loop takes them. Everything here is usable from either thread.
#pragma once
#include <juce_core/juce_core.h>
#include <atomic>
#include <mutex>
#include <string>

struct WorkerInput {
  // Guards the plain values below, which the message thread writes and the
  // worker reads; held for one copy at a time, never across a network wait.
  std::mutex lock;
  // Daved name of the selected device; every device request goes to it.
  std::string currentDeviceName;
  // The service panel's register write: register number and value.
  int requestedRegister = 0;
  int requestedRegisterValue = 0;

  std::atomic<bool> saveStatePending{false};
  std::atomic<bool> resetStatePending{false};
  std::atomic<bool> meteringSubscriptionPending{false};
  std::atomic<bool> registerWritePending{false};

  // Ends the worker's wait between passes early, so a raised flag or an exit
  // request is seen at once.
  juce::WaitableEvent wakeUp;

  void setCurrentDeviceName(const std::string &name) {
    std::lock_guard<std::mutex> guard(lock);
    currentDeviceName = name;
  }
  std::string copyCurrentDeviceName() {
    std::lock_guard<std::mutex> guard(lock);
    return currentDeviceName;
  }
  // Writes the register and its value as one change, then raises the flag.
  void requestRegisterWrite(int reg, int value) {
    {
      std::lock_guard<std::mutex> guard(lock);
      requestedRegister = reg;
      requestedRegisterValue = value;
    }
    registerWritePending = true;
    wake();
  }
  void raise(std::atomic<bool> &flag) {
    flag = true;
    wake();
  }
  void wake() { wakeUp.signal(); }
};
