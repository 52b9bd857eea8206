/*
 * Walks a table to its null-text entry and returns the first match or null.
 */
#include "aud_string.h"

extern "C" const char *aud_string_table_get_string_for_value(const aud_string_table_entry *table, int value) {
  if (!table) {
    return nullptr;
  }
  for (; table->text; ++table) {
    if (table->value == value) {
      return table->text;
    }
  }
  return nullptr;
}
