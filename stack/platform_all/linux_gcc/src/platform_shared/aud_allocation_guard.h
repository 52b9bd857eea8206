// The C interface must not let an exception escape into its callers: an
// allocation that fails inside becomes AUD_ERR_NOMEMORY.
#pragma once

#include <new>

#include "aud_error.h"

namespace aud_platform {

template <typename Fn>
aud_error_t guard_allocation(Fn &&fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc &) {
    return AUD_ERR_NOMEMORY;
  }
}

}  // namespace aud_platform
