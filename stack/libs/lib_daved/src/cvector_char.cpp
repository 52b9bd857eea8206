#include "cvector_char.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// The record and its data are malloc'd because the C interface hands their
// ownership across (vector_char__delete frees a record the caller holds).

namespace {

bool grow_to(vector_char *v, size_t capacity) {
  if (capacity <= v->capacity) {
    return true;
  }
  void *data = std::realloc(v->data, capacity);
  if (!data) {
    return false;
  }
  v->data = static_cast<char *>(data);
  v->capacity = capacity;
  return true;
}

// Compared as addresses: src need not point into the block at all.
bool lies_in_block(const vector_char *v, const void *src) {
  const auto p = reinterpret_cast<uintptr_t>(src);
  const auto begin = reinterpret_cast<uintptr_t>(v->data);
  return v->data != nullptr && p >= begin && p - begin < v->capacity;
}

}  // namespace

extern "C" {

static const vector_char_funcs vector_char_operations = {
    vector_char__delete, vector_char__is_empty,      vector_char__size,        vector_char__capacity,
    vector_char__at,     vector_char__insert,        vector_char__erase,       vector_char__reserve,
    vector_char__resize, vector_char__shrink_to_fit, vector_char__insert_bulk, vector_char__erase_bulk,
    vector_char__clear,  vector_char__assign,
};

aud_error_t vector_char__new(vector_char **out) {
  if (!out) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  auto *v = static_cast<vector_char *>(std::malloc(sizeof(vector_char)));
  if (!v) {
    *out = nullptr;
    return AUD_ERR_NOMEMORY;
  }
  vector_char__init(v);
  *out = v;
  return AUD_SUCCESS;
}

void vector_char__init(vector_char *v) {
  if (!v) {
    return;
  }
  v->data = nullptr;
  v->capacity = 0;
  v->size = 0;
  v->funcs = &vector_char_operations;
}

void vector_char__delete(vector_char **v) {
  if (!v || !*v) {
    return;
  }
  std::free((*v)->data);
  std::free(*v);
  *v = nullptr;
}

int vector_char__is_empty(const vector_char *v) {
  return v->size == 0 ? 1 : 0;
}

size_t vector_char__size(const vector_char *v) {
  return v->size;
}

size_t vector_char__capacity(const vector_char *v) {
  return v->capacity;
}

char *vector_char__at(vector_char *v, size_t index) {
  return index < v->size ? v->data + index : nullptr;
}

int vector_char__reserve(vector_char *v, size_t n) {
  return grow_to(v, n) ? 1 : 0;
}

int vector_char__resize(vector_char *v, size_t n) {
  if (!grow_to(v, n)) {
    return 0;
  }
  if (n > v->size) {
    std::memset(v->data + v->size, 0, n - v->size);
  }
  v->size = n;
  return 1;
}

int vector_char__shrink_to_fit(vector_char *v) {
  if (v->size == v->capacity) {
    return 1;
  }
  if (v->size == 0) {
    std::free(v->data);
    v->data = nullptr;
    v->capacity = 0;
    return 1;
  }
  void *data = std::realloc(v->data, v->size);
  if (!data) {
    return 0;
  }
  v->data = static_cast<char *>(data);
  v->capacity = v->size;
  return 1;
}

int vector_char__insert_bulk(vector_char *v, size_t pos, const void *src, size_t len) {
  if (len > 0 && !src) {
    return 0;
  }
  if (pos > v->size) {
    pos = v->size;
  }
  if (len > SIZE_MAX - v->size) {
    return 0;
  }
  const size_t needed = v->size + len;
  // src may lie in the vector's own block (inserting a part of its own
  // content), which growing can free and shifting the tail moves: such bytes
  // are copied out first.
  std::unique_ptr<char[]> own_copy;
  if (len > 0 && lies_in_block(v, src)) {
    own_copy.reset(new (std::nothrow) char[len]);
    if (!own_copy) {
      return 0;
    }
    std::memcpy(own_copy.get(), src, len);
    src = own_copy.get();
  }
  if (needed > v->capacity && !grow_to(v, needed > 0 ? needed : 1)) {
    return 0;
  }
  if (len == 0) {
    return 1;
  }
  std::memmove(v->data + pos + len, v->data + pos, v->size - pos);
  std::memcpy(v->data + pos, src, len);
  v->size = needed;
  return 1;
}

int vector_char__insert(vector_char *v, size_t pos, char byte) {
  return vector_char__insert_bulk(v, pos, &byte, 1);
}

void vector_char__erase_bulk(vector_char *v, size_t pos, size_t len) {
  // Clamped: a range reaching past the end removes only what is there.
  if (pos >= v->size || len == 0) {
    return;
  }
  if (len > v->size - pos) {
    len = v->size - pos;
  }
  std::memmove(v->data + pos, v->data + pos + len, v->size - pos - len);
  v->size -= len;
}

void vector_char__erase(vector_char *v, size_t pos) {
  vector_char__erase_bulk(v, pos, 1);
}

void vector_char__clear(vector_char *v) {
  std::free(v->data);
  v->data = nullptr;
  v->capacity = 0;
  v->size = 0;
}

int vector_char__assign(vector_char *v, const void *src, size_t len) {
  if (len > 0 && !src) {
    return 0;
  }
  if (len == 0) {
    vector_char__clear(v);
    return 1;
  }
  if (v->capacity != len) {
    auto *data = static_cast<char *>(std::malloc(len));
    if (!data) {
      return 0;
    }
    // src may lie in the old block (keeping a part of the vector's own
    // content): copy before that block is freed.
    std::memcpy(data, src, len);
    std::free(v->data);
    v->data = data;
    v->capacity = len;
  } else {
    std::memmove(v->data, src, len);
  }
  v->size = len;
  return 1;
}

}  // extern "C"
