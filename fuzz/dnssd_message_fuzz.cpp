// Parses arbitrary bytes as a multicast DNS message. What parses must write
// back and parse again to the same names, types and record data.
#include "dns_wire.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace daved::mdns;
  Message msg;
  if (!parse_message(data, size, msg)) {
    return 0;
  }
  MessageWriter w(65535);
  for (const auto &q : msg.questions) {
    (void)name_to_text(q.name);
    if (!w.add_question(q.name, q.type, q.klass)) {
      __builtin_trap();
    }
  }
  for (const auto &r : msg.records) {
    if (!w.add_answer(r.name, r.type, r.klass, r.ttl, r.rdata)) {
      return 0;  // decompressed data can outgrow a message
    }
  }
  Message again;
  if (!parse_message(w.bytes().data(), w.bytes().size(), again) ||
      again.questions.size() != msg.questions.size() || again.records.size() != msg.records.size()) {
    __builtin_trap();
  }
  for (size_t i = 0; i < msg.records.size(); ++i) {
    if (!names_equal(again.records[i].name, msg.records[i].name) ||
        again.records[i].type != msg.records[i].type || again.records[i].rdata != msg.records[i].rdata) {
      __builtin_trap();
    }
  }
  return 0;
}
