/*
 * The handle table of a device set: a fixed number of 16-byte entries, each
 * naming one object that the application holds a handle of.
 */
#ifndef DR_HANDLE_H
#define DR_HANDLE_H

#include "aud_error.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dr_handles dr_handles;

/* Null for capacity 0 or when memory runs out. */
dr_handles *dr_handles_new(uint16_t capacity);
/* Null is success; AUD_ERR_INVALIDSTATE while handles are in use. */
aud_error_t dr_handles_delete(dr_handles *table);
/* Takes a free entry for object; AUD_ERR_NOBUFS when every entry is in use. */
aud_error_t dr_handles_alloc(dr_handles *table, void *object, uint16_t *index);
/* AUD_ERR_INVALIDPARAMETER for an entry that is not in use. */
aud_error_t dr_handles_free(dr_handles *table, uint16_t index);
/* Null for an entry that is not in use. */
void *dr_handles_get(const dr_handles *table, uint16_t index);
uint16_t dr_handles_num_in_use(const dr_handles *table);

#ifdef __cplusplus
}
#endif

#endif /* DR_HANDLE_H */
