/*
 * Hands out small integer indexes for object pointers, from an array sized once at creation.
 * dr_handles_alloc takes the lowest free entry, dr_handles_get turns its index back into the
 * pointer, and dr_handles_free makes the entry available again. The table's count of entries in
 * use lets dr_handles_delete refuse while indexes are still out.
 */
#include "dr_handle.h"

#include <new>
#include <vector>

namespace {

// 16 bytes on the platforms the stack runs on.
struct dr_handle_entry {
  void *object = nullptr;
  uint32_t in_use = 0;
  uint32_t reserved = 0;
};

}  // namespace

struct dr_handles {
  uint16_t in_use = 0;
  uint16_t capacity = 0;
  std::vector<dr_handle_entry> entries;
};

extern "C" {

dr_handles *dr_handles_new(uint16_t capacity) {
  if (capacity == 0) {
    return nullptr;
  }
  auto *table = new (std::nothrow) dr_handles;
  if (table == nullptr) {
    return nullptr;
  }
  try {
    table->entries.resize(capacity);
  } catch (const std::bad_alloc &) {
    delete table;
    return nullptr;
  }
  // Set after the resize has succeeded, so an index below capacity is within entries.
  table->capacity = capacity;
  return table;
}

aud_error_t dr_handles_delete(dr_handles *table) {
  if (table == nullptr) {
    return AUD_SUCCESS;
  }
  if (table->in_use != 0) {
    return AUD_ERR_INVALIDSTATE;
  }
  delete table;
  return AUD_SUCCESS;
}

aud_error_t dr_handles_alloc(dr_handles *table, void *object, uint16_t *index) {
  if (table == nullptr || index == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // The lowest free index wins: with 0 and 2 in use the next is 1, and a freed index can be handed
  // out again at once.
  for (uint16_t i = 0; i < table->capacity; i++) {
    dr_handle_entry &entry = table->entries[i];
    if (!entry.in_use) {
      entry.in_use = 1;
      entry.object = object;
      table->in_use++;
      *index = i;
      return AUD_SUCCESS;
    }
  }
  return AUD_ERR_NOBUFS;
}

aud_error_t dr_handles_free(dr_handles *table, uint16_t index) {
  if (table == nullptr || index >= table->capacity || !table->entries[index].in_use) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  table->entries[index] = dr_handle_entry{};
  table->in_use--;
  return AUD_SUCCESS;
}

void *dr_handles_get(const dr_handles *table, uint16_t index) {
  if (table == nullptr || index >= table->capacity || !table->entries[index].in_use) {
    return nullptr;
  }
  return table->entries[index].object;
}

uint16_t dr_handles_num_in_use(const dr_handles *table) {
  return table != nullptr ? table->in_use : 0;
}

}  // extern "C"
