/*
 * Reads domain lists and their items from a DDP message. A caller reads the list first, asks it
 * for the reference of each index, and passes that reference with the same message to the item
 * reader. An item announces its optional fields through flag bits, and these decide how many bytes
 * must be present before any of them is read. The list keeps a pointer into the message data
 * instead of a copy, so the message has to outlive it.
 */
#include "ddp_domain.h"

#include "ddp_fields.h"

#include <algorithm>
#include <cstring>

using duvuzi_ddp::get_u16;

namespace {

constexpr uint16_t kListPayloadMinimum = 8;
constexpr size_t kItemListHead = 4;
constexpr size_t kItemMinimum = 20;
constexpr size_t kItemWithPolicyFlags = 56;
constexpr size_t kWireCapabilityMaskLength = 10;
constexpr size_t kMaskBytes = 4;

enum : uint16_t {
  kItemUuid = 0x0001,
  kItemName = 0x0002,
  kItemDomainId = 0x0004,
  kItemAccessPolicy = 0x0008,
  kItemPtpSubdomain = 0x0010,
  kItemCapabilityMask = 0x0020,
  // These three bits count only when all are set; a subset such as 0x0040 alone is treated as no
  // arrays.
  kItemCapabilityArrays = 0x0040 | 0x0080 | 0x0100,
  kItemRoleName = 0x0200,
  kItemPolicyFlags = 0x0400,
};

// The bytes an item must hold for every field its flags announce.
size_t item_size_for(uint16_t flags) {
  size_t size = kItemMinimum;
  if (flags & kItemDomainId)
    size = std::max<size_t>(size, 22);
  if (flags & kItemAccessPolicy)
    size = std::max<size_t>(size, 24);
  if (flags & kItemPtpSubdomain)
    size = std::max<size_t>(size, 40);
  if (flags & kItemCapabilityMask)
    size = std::max<size_t>(size, 42);
  if ((flags & kItemCapabilityArrays) == kItemCapabilityArrays)
    size = std::max<size_t>(size, 48);
  if (flags & kItemRoleName)
    size = std::max<size_t>(size, 50);
  if (flags & kItemPolicyFlags)
    size = std::max(size, kItemWithPolicyFlags);
  return size;
}

static_assert(sizeof(((daved_capability_mask *)nullptr)->valid) == kMaskBytes,
              "capability masks are 4 bytes");

// Lengths beyond the mask's own 4 bytes would let later bit tests read past it.
uint16_t clamp_mask_length(size_t length) {
  return static_cast<uint16_t>(std::min(length, kMaskBytes));
}

// Prefers the separate arrays over the packed form when an item announces both. The mask must
// arrive zeroed, because parts that cannot be resolved are skipped without an error and keep their
// old contents.
void read_capability_mask(const ddp_message_read_info *message, const uint8_t *item, uint16_t flags,
                          daved_capability_mask *mask) {
  if ((flags & kItemCapabilityArrays) == kItemCapabilityArrays) {
    const uint16_t length = clamp_mask_length(get_u16(item + 42));
    mask->length = length;
    if (length == 0) {
      return;
    }
    // An unresolved array leaves its part of the mask as it was, while the length set above still
    // stands.
    if (const void *valid = ddp_heap_resolve_sized(message, get_u16(item + 44), length)) {
      std::memcpy(mask->valid, valid, length);
    }
    if (const void *set = ddp_heap_resolve_sized(message, get_u16(item + 46), length)) {
      std::memcpy(mask->set, set, length);
    }
  } else if (flags & kItemCapabilityMask) {
    // The packed form is 10 bytes: a 2-byte length, 4 valid bytes and 4 set bytes. All four bytes
    // of each are copied even if the length is smaller, so readers must respect the length.
    const auto *wire = static_cast<const uint8_t *>(
        ddp_heap_resolve_sized(message, get_u16(item + 40), kWireCapabilityMaskLength));
    if (!wire) {
      return;
    }
    mask->length = clamp_mask_length(get_u16(wire));
    std::memcpy(mask->valid, wire + 2, kMaskBytes);
    std::memcpy(mask->set, wire + 2 + kMaskBytes, kMaskBytes);
  }
}

}  // namespace

extern "C" {

// An item list that cannot be resolved in full is dropped, not reported: the call still succeeds
// with no items while the flag stays set. Callers should therefore go by num_items and not by the
// flag.
aud_error_t ddp_domain_list_msg__read(const ddp_message_read_info *message, ddp_domain_list *list) {
  if (!message || !list) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (!message->payload || message->payload_length < kListPayloadMinimum) {
    return AUD_ERR_INVALIDDATA;
  }
  const uint8_t *payload = message->payload;
  ddp_domain_list out{};
  out.flags = get_u16(payload);
  if (out.flags & DDP_DOMAIN_LIST_FLAG_ITEMS) {
    const uint16_t ref = get_u16(payload + 2);
    // Two lookups are needed, as the count has to be read before the full size is known. With a
    // count of 3 the second one asks for 4 + 2 * 3 = 10 bytes.
    if (const auto *head =
            static_cast<const uint8_t *>(ddp_heap_resolve_sized(message, ref, kItemListHead))) {
      const uint16_t count = get_u16(head);
      // The whole list of references must be there, not only its count.
      if (ddp_heap_resolve_sized(message, ref, kItemListHead + 2 * static_cast<size_t>(count))) {
        out.item_list = head;
        out.num_items = count;
      }
    }
  }
  if (out.flags & DDP_DOMAIN_LIST_FLAG_PAGING) {
    out.first_id = get_u16(payload + 4);
    out.last_id = get_u16(payload + 6);
  }
  *list = out;
  return AUD_SUCCESS;
}

// Zero stands for a missing list or an index out of range. Index 2 reads the reference at byte 4 +
// 2 * 2 = 8, which the list reader has already checked to be present.
uint16_t ddp_domain_list_msg__item_ref(const ddp_domain_list *list, uint16_t index) {
  if (!list || !list->item_list || index >= list->num_items) {
    return 0;
  }
  return get_u16(list->item_list + kItemListHead + 2 * static_cast<size_t>(index));
}

aud_error_t ddp_domain_list_item__read(const ddp_message_read_info *message, uint16_t item_ref,
                                       ddp_domain_list_item *item) {
  if (!message || !item) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  const auto *head = static_cast<const uint8_t *>(ddp_heap_resolve_sized(message, item_ref, kItemMinimum));
  if (!head) {
    return AUD_ERR_INVALIDDATA;
  }
  const uint16_t flags = get_u16(head);
  // The first lookup guarantees just enough to read the flags; this one repeats it with the size
  // they call for, so every fixed offset used below is covered.
  const auto *fields =
      static_cast<const uint8_t *>(ddp_heap_resolve_sized(message, item_ref, item_size_for(flags)));
  if (!fields) {
    return AUD_ERR_INVALIDDATA;
  }
  // Fields whose flag is off keep their zero value, and the item is handed over only once every
  // announced string has resolved.
  ddp_domain_list_item out{};
  if (flags & kItemUuid) {
    std::memcpy(&out.uuid, fields + 2, 16);
  }
  if (flags & kItemName) {
    out.name = ddp_heap_read_string(message, get_u16(fields + 18));
    if (!out.name) {
      return AUD_ERR_INVALIDDATA;
    }
  }
  if (flags & kItemDomainId) {
    out.domain_id = get_u16(fields + 20);
  }
  if (flags & kItemAccessPolicy) {
    out.access_policy_id = get_u16(fields + 22);
  }
  if (flags & kItemPtpSubdomain) {
    std::memcpy(out.ptp_v1_subdomain, fields + 24, DDP_DOMAIN_PTP_SUBDOMAIN_LENGTH);
  }
  read_capability_mask(message, fields, flags, &out.capability_mask);
  if (flags & kItemRoleName) {
    out.role_name = ddp_heap_read_string(message, get_u16(fields + 48));
    if (!out.role_name) {
      return AUD_ERR_INVALIDDATA;
    }
  }
  // Only the low four bits are kept, so 0x0013 becomes 0x3. An item without the field gets 0x4, so
  // callers can't tell that default from a transmitted 0x4.
  if (flags & kItemPolicyFlags) {
    out.flags = get_u16(fields + 52) & 0xfu;
  } else {
    out.flags = 0x4;
  }
  *item = out;
  return AUD_SUCCESS;
}

}  // extern "C"
