/*
 * Turns the key=value pairs of a DNS-SD TXT record into instance ids, versions and numbers. Each
 * read goes through one lookup that copies the value into a string, and small readers for decimal,
 * hexadecimal and dotted version text work on that copy. Of the two record parsers, the one for
 * via devices is strict and hands out results only when every field was read, while the one for
 * mode records logs what is missing and carries on with zeroes. Nothing is kept between calls, and
 * the environment serves only to find the log.
 */
#include "db_txt_record_parse.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "aud_log.h"
#include "daved_dns_sd.h"
#include "dt_text_util.h"

namespace {

// The value of a key as its own text; false when absent.
bool value_of(const void *txt, uint16_t txt_len, const char *key, std::string *out) {
  uint8_t len = 0;
  const void *v = TXTRecordGetValuePtr(txt_len, txt, key, &len);
  if (v == nullptr) {
    return false;
  }
  // The value lies inside the record without a terminator, so it is copied by its length; the copy
  // may be empty or hold zero bytes.
  out->assign(static_cast<const char *>(v), len);
  return true;
}

bool read_version(const std::string &text, daved_advert_version *out) {
  // At most 63 characters are read.
  const std::string cut = text.substr(0, 63);
  unsigned major = 0, minor = 0, patch = 0;
  // One number is enough, and parts not given stay 0: "4" reads as 4.0.0 and "4.2" as 4.2.0. Text
  // after the third number is ignored.
  if (std::sscanf(cut.c_str(), "%u.%u.%u", &major, &minor, &patch) < 1) {
    return false;
  }
  *out = {static_cast<uint8_t>(major), static_cast<uint8_t>(minor), static_cast<uint16_t>(patch)};
  return true;
}

// 16 hexadecimal characters into 8 bytes; false when the conversion stops early.
bool hex_id(const std::string &text, daved_id64 *out) {
  // A zero byte inside the text would end c_str() early, so it is refused before the conversion
  // sees it.
  return text.find('\0') == std::string::npos &&
         dt_hex_to_bytes(text.c_str(), out->data, DAVED_ID64_SIZE) == DAVED_ID64_SIZE;
}

aud_log_t *log_of(aud_env *env) {
  return env != nullptr ? env->log : nullptr;
}

}  // namespace

extern "C" {

// Returns 0 and leaves *out alone when the key is absent or its value empty. Otherwise it reads up
// to the first character that is not a digit: "12ab" gives 12, and a value that begins with a
// letter gives 0 but still counts as present.
int db_txt_record_get_decimal(const void *txt, uint16_t txt_len, const char *key, uint32_t *out) {
  std::string v;
  if (!value_of(txt, txt_len, key, &v) || v.empty()) {
    return 0;
  }
  uint32_t value = 0;
  for (char c : v) {
    if (c < '0' || c > '9') {
      break;
    }
    // For "307" the value goes 3, 30, 307.
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  *out = value;
  return 1;
}

// Reads id, process, vers_min and vers_curr in that order and stops at the first that fails,
// logging which one it was.
aud_error_t parse_via_txt_record(aud_env *env, const char *name, const void *txt, uint16_t txt_len,
                                 daved_instance_id *instance, daved_advert_version *min_version,
                                 daved_advert_version *current_version) {
  static const char *const kFn = "parse_via_txt_record";
  aud_log_t *log = log_of(env);
  std::string id;
  // The length must be exact: 16 hexadecimal digits make the 8 bytes of a device id, and neither a
  // shorter nor a longer value is accepted.
  if (!value_of(txt, txt_len, "id", &id) || id.size() != 16) {
    aud_log(log, AUD_LOGLEVEL_ERROR,
            "%s: Resolve Error: txt record 'id' field missing or empty for via device \"%s\"\n", kFn, name);
    return AUD_ERR_INVALIDDATA;
  }
  // Results gather in locals so that an error in a later field leaves the caller's records
  // untouched.
  daved_instance_id result{};
  if (!hex_id(id, &result.device_id)) {
    aud_log(log, AUD_LOGLEVEL_ERROR,
            "%s: Resolve Error: txt record 'id' field has insufficient data for via device \"%s\"\n", kFn,
            name);
    return AUD_ERR_INVALIDDATA;
  }
  uint32_t process = 0;
  if (!db_txt_record_get_decimal(txt, txt_len, "process", &process)) {
    aud_log(log, AUD_LOGLEVEL_ERROR,
            "%s: Resolve Error: txt record 'process' field missing or empty for via device \"%s\"\n", kFn,
            name);
    return AUD_ERR_INVALIDDATA;
  }
  result.process_id = static_cast<uint16_t>(process);
  std::string text;
  daved_advert_version min{}, curr{};
  if (!value_of(txt, txt_len, "vers_min", &text) || text.empty()) {
    aud_log(log, AUD_LOGLEVEL_ERROR,
            "%s: Resolve Error: txt record 'vers_min' field missing or empty for via device \"%s\"\n", kFn,
            name);
    return AUD_ERR_INVALIDDATA;
  }
  if (!read_version(text, &min)) {
    aud_log(log, AUD_LOGLEVEL_ERROR,
            "%s: Resolve Error: txt record 'vers_min' has invalid data for via device \"%s\"\n", kFn, name);
    return AUD_ERR_INVALIDDATA;
  }
  if (!value_of(txt, txt_len, "vers_curr", &text) || text.empty()) {
    aud_log(log, AUD_LOGLEVEL_ERROR,
            "%s: Resolve Error: txt record 'vcp_curr' field missing or empty for via device \"%s\"\n", kFn,
            name);
    return AUD_ERR_INVALIDDATA;
  }
  if (!read_version(text, &curr)) {
    aud_log(log, AUD_LOGLEVEL_ERROR,
            "%s: Resolve Error: txt record 'vcp_curr' has invalid data for via device \"%s\"\n", kFn, name);
    return AUD_ERR_INVALIDDATA;
  }
  // Reached only when all four fields were read; each output may be null if the caller does not
  // want it.
  if (instance != nullptr) {
    *instance = result;
  }
  if (min_version != nullptr) {
    *min_version = min;
  }
  if (current_version != nullptr) {
    *current_version = curr;
  }
  return AUD_SUCCESS;
}

// Returns no error, so the caller has to judge the result by its values. Both outputs must be
// non-null and are reset first, and the caller's key picks which mode field is read. A missing
// mode gives 0 without a log line.
void parse_mode_txt_record(aud_env *env, const char *name, const char *mode_key, const char *mode_label,
                           const void *txt, uint16_t txt_len, uint16_t *mode_value,
                           daved_instance_id *instance) {
  static const char *const kFn = "db_adhoc_browse_mode_resolved";
  aud_log_t *log = log_of(env);
  uint32_t value = 0;
  *mode_value = db_txt_record_get_decimal(txt, txt_len, mode_key, &value) ? static_cast<uint16_t>(value) : 0;
  *instance = daved_instance_id{};
  std::string id;
  // A bad id does not end the parse: it is logged, and the process number is still read below.
  if (!value_of(txt, txt_len, "id", &id) || id.size() != 16) {
    aud_log(log, AUD_LOGLEVEL_ERROR,
            "%s: Resolve Error: txt record 'id' field missing or empty for %s conmon device \"%s\"\n", kFn,
            mode_label, name);
  } else if (!hex_id(id, &instance->device_id)) {
    aud_log(log, AUD_LOGLEVEL_ERROR,
            "%s: Resolve Error: txt record 'id' field has insufficient data for conmon device \"%s\"\n", kFn,
            name);
  }
  uint32_t process = 0;
  // When the field is missing, process_id keeps the 0 from the reset above.
  if (db_txt_record_get_decimal(txt, txt_len, "process", &process)) {
    instance->process_id = static_cast<uint16_t>(process);
  } else {
    aud_log(log, AUD_LOGLEVEL_ERROR,
            "%s: Resolve Error: txt record 'process' field missing or empty for conmon device \"%s\"\n", kFn,
            name);
  }
}

}  // extern "C"
