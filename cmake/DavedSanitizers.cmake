# Sanitizer flags for the whole build tree. 'address' means AddressSanitizer
# with UndefinedBehaviorSanitizer; 'thread' means ThreadSanitizer.
if(DAVED_SANITIZER STREQUAL "address")
  set(_daved_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(DAVED_SANITIZER STREQUAL "thread")
  set(_daved_san -fsanitize=thread -fno-omit-frame-pointer)
  # asio orders its handler memory with standalone fences, which
  # ThreadSanitizer cannot follow; its scheduler's mutex orders it as well.
  add_compile_definitions(ASIO_DISABLE_FENCED_BLOCK)
elseif(NOT DAVED_SANITIZER STREQUAL "")
  message(FATAL_ERROR "DAVED_SANITIZER must be '', 'address' or 'thread'")
endif()
if(_daved_san)
  add_compile_options(${_daved_san})
  add_link_options(${_daved_san})
endif()
