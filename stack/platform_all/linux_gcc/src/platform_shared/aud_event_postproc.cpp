#include <cstdlib>
#include <cstring>

#include "aud_event_loop_internal.h"

PostprocQueue::~PostprocQueue() {
  std::free(a_.entries);
  std::free(b_.entries);
}

aud_error_t PostprocQueue::add(unsigned *handle, aud_event_postproc_fn fn, void *user) {
  if (!fn) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  Array &array = current();
  if (torn_down_ || array.capacity == 0) {
    return AUD_ERR_NOTINITIALISED;
  }
  if (!array.entries) {
    const size_t capacity = array.capacity > other().capacity ? array.capacity : other().capacity;
    auto *entries = static_cast<Entry *>(std::calloc(capacity, sizeof(Entry)));
    if (!entries) {
      return AUD_ERR_NOMEMORY;
    }
    array.entries = entries;
    array.capacity = capacity;
  } else if (array.count == array.capacity) {
    // Handles are indices, so the array grows in place and stays in order.
    const size_t capacity = array.capacity * 2;
    auto *entries = static_cast<Entry *>(std::realloc(array.entries, capacity * sizeof(Entry)));
    if (!entries) {
      return AUD_ERR_NOMEMORY;
    }
    std::memset(entries + array.capacity, 0, (capacity - array.capacity) * sizeof(Entry));
    array.entries = entries;
    array.capacity = capacity;
  }
  const size_t index = array.count++;
  array.entries[index] = Entry{fn, user};
  ++array.pending;
  if (handle) {
    *handle = static_cast<unsigned>(index + 1) | (current_is_b_ ? B_BIT : 0u);
  }
  return AUD_SUCCESS;
}

aud_error_t PostprocQueue::remove(unsigned handle, aud_event_postproc_fn fn, void *user) {
  if (!fn || handle == 0) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (current().capacity == 0) {
    return AUD_ERR_NOTINITIALISED;
  }
  Array &array = (handle & B_BIT) ? b_ : a_;
  const size_t index = (handle & ~B_BIT) - 1;
  if (index >= array.count || array.entries[index].fn != fn || array.entries[index].user != user) {
    return AUD_ERR_NOTFOUND;
  }
  array.entries[index].fn = nullptr;
  --array.pending;
  return AUD_SUCCESS;
}

aud_error_t PostprocQueue::run(aud_event_cause_t cause, unsigned *count) {
  *count = 0;
  if (running_) {
    // A nested run would swap the arrays under the walk of this one.
    return AUD_ERR_INVALIDSTATE;
  }
  Array &walked = current();
  if (walked.pending == 0) {
    // Only removed requests are left; their slots can go.
    walked.count = 0;
    return AUD_SUCCESS;
  }
  const bool walked_is_b = current_is_b_;
  current_is_b_ = !current_is_b_;
  current().count = 0;
  current().pending = 0;
  running_ = true;
  const size_t n = walked.count;
  size_t i = 0;
  // A callback that throws must not leave the queue running for ever nor
  // lose the requests after it: those move to the current array and run in
  // the next run, still in order.
  struct Unwind {
    PostprocQueue *queue;
    Array &walked;
    const size_t &next;
    size_t n;
    ~Unwind() {
      for (size_t j = next; j < n; ++j) {
        if (walked.entries[j].fn) {
          queue->add(nullptr, walked.entries[j].fn, walked.entries[j].user);
        }
      }
      walked.count = 0;
      walked.pending = 0;
      queue->running_ = false;
    }
  } unwind{this, walked, i, n};
  int zero = 0;
  while (i < n) {
    // Re-read the entry every time: a callback may have removed it.
    const Entry entry = walked.entries[i];
    const size_t index = i++;
    if (!entry.fn) {
      continue;
    }
    const unsigned handle = static_cast<unsigned>(index + 1) | (walked_is_b ? B_BIT : 0u);
    aud_event_loop_fire_pre_hook(loop_, &zero);
    entry.fn(cause, loop_, handle, entry.user);
    aud_event_loop_fire_post_hook(loop_, &zero);
    if (walked.entries[index].fn) {
      walked.entries[index].fn = nullptr;
      --walked.pending;
    }
    ++*count;
  }
  return AUD_SUCCESS;
}

void PostprocQueue::shut_down() {
  torn_down_ = true;
  unsigned count = 0;
  run(AUD_EVENT_CAUSE_SHUTDOWN, &count);
}
