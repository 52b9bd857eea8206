/*
 * Growable byte vector with a table of operations.
 *
 * A vector_char holds bytes in one heap block that grows as bytes are added.
 * The operations are plain functions (vector_char__<name>) and are also
 * reachable through the record's operations table, for code that passes a
 * vector around as an object:
 *
 *   vector_char *v = NULL;
 *   if (vector_char__new(&v) == AUD_SUCCESS) {
 *     v->funcs->insert_bulk(v, 0, "abc", 3);
 *     v->funcs->erase(v, 1);          // "ac"
 *     v->funcs->delete_(&v);          // frees it; v is null now
 *   }
 *
 * Positions and lengths are checked against the size: an insert position
 * past the end appends, and erasing past the end removes only what is there.
 */
#ifndef CVECTOR_CHAR_H
#define CVECTOR_CHAR_H

#include <stddef.h>

#include "aud_error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vector_char vector_char;

/* Operations table, in this order. */
typedef struct vector_char_funcs {
  void (*delete_)(vector_char **v);
  int (*is_empty)(const vector_char *v);
  size_t (*size)(const vector_char *v);
  size_t (*capacity)(const vector_char *v);
  char *(*at)(vector_char *v, size_t index);
  int (*insert)(vector_char *v, size_t pos, char byte);
  void (*erase)(vector_char *v, size_t pos);
  int (*reserve)(vector_char *v, size_t n);
  int (*resize)(vector_char *v, size_t n);
  int (*shrink_to_fit)(vector_char *v);
  int (*insert_bulk)(vector_char *v, size_t pos, const void *src, size_t len);
  void (*erase_bulk)(vector_char *v, size_t pos, size_t len);
  void (*clear)(vector_char *v);
  int (*assign)(vector_char *v, const void *src, size_t len);
} vector_char_funcs;

struct vector_char {
  char *data;
  size_t capacity;
  size_t size;
  const vector_char_funcs *funcs;
};

/* A new empty vector on the heap (free it with vector_char__delete). */
aud_error_t vector_char__new(vector_char **out);

/* Zeroes v and sets its operations table. */
void vector_char__init(vector_char *v);

/* Frees the data and the record (made by vector_char__new) and nulls *v. */
void vector_char__delete(vector_char **v);

int vector_char__is_empty(const vector_char *v);
size_t vector_char__size(const vector_char *v);
size_t vector_char__capacity(const vector_char *v);

/* Address of the byte at index, or null when index is not below the size. */
char *vector_char__at(vector_char *v, size_t index);

/* Grows the capacity to at least n: 1 on success, 0 when memory is short. */
int vector_char__reserve(vector_char *v, size_t n);

/* Sets the size, growing the capacity when needed; new bytes are zero. */
int vector_char__resize(vector_char *v, size_t n);

/* Capacity down to the size (the data is freed at size 0). */
int vector_char__shrink_to_fit(vector_char *v);

/*
 * Inserts len bytes at pos (clamped to the size). 1 on success, 0 when the
 * memory cannot be had (nothing changed).
 */
int vector_char__insert_bulk(vector_char *v, size_t pos, const void *src, size_t len);
int vector_char__insert(vector_char *v, size_t pos, char byte);

/* Removes the bytes of [pos, pos + len) that lie within the size. */
void vector_char__erase_bulk(vector_char *v, size_t pos, size_t len);
void vector_char__erase(vector_char *v, size_t pos);

/* Frees the data: size and capacity become 0. */
void vector_char__clear(vector_char *v);

/* Replaces the content with len bytes of src: 1 on success, 0 (unchanged) on no memory. */
int vector_char__assign(vector_char *v, const void *src, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* CVECTOR_CHAR_H */
