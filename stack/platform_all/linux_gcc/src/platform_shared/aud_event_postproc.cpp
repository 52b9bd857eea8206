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
  int zero = 0;
  for (size_t i = 0; i < n; ++i) {
    // Re-read the entry every time: a callback may have removed it.
    const Entry entry = walked.entries[i];
    if (!entry.fn) {
      continue;
    }
    const unsigned handle = static_cast<unsigned>(i + 1) | (walked_is_b ? B_BIT : 0u);
    aud_event_loop_fire_pre_hook(loop_, &zero);
    entry.fn(cause, loop_, handle, entry.user);
    aud_event_loop_fire_post_hook(loop_, &zero);
    if (walked.entries[i].fn) {
      walked.entries[i].fn = nullptr;
      --walked.pending;
    }
    ++*count;
  }
  walked.count = 0;
  walked.pending = 0;
  running_ = false;
  return AUD_SUCCESS;
}

void PostprocQueue::shut_down() {
  torn_down_ = true;
  unsigned count = 0;
  run(AUD_EVENT_CAUSE_SHUTDOWN, &count);
}
