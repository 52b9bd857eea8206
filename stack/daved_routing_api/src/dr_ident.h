/*
 * Pieces of a channel record that transmit and receive channels share: the
 * label and canonical name of its identity, and the audio formats of an ARCP
 * channel format. They need nothing of the device.
 */
#ifndef DR_IDENT_H
#define DR_IDENT_H

#include "aud_error.h"
#include "daved_types.h"
#include "dgcp.h"
#include "routing_model.h"

#include <cstdint>

extern "C" {

/* Sets the label (none for null or "") and the canonical name; *changed = 1 when either changed.
   AUD_ERR_INVALIDDATA for a label that is not valid (it is still stored). */
aud_error_t dr_ident_set_labels(drm_resource_identity *record, const char *label, const char *canonical,
                                uint32_t *changed);
/* The sample rate and encodings of a channel format (empty formats for null). */
aud_error_t dr_read_arcp_channel_formats(const dgcp_header *message, const uint8_t *format,
                                         daved_formats *formats);

}  // extern "C"

#endif /* DR_IDENT_H */
