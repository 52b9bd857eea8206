// DNS message writing and reading. Every read is bounded by the received
// packet and the scratch area; names use only backward compression pointers.
#include "dt_dns_message.h"

#include <cctype>
#include <cstring>

namespace {

// Largest label length whose length byte leaves the top two bits clear, which is how decode_name
// tells a label from a pointer.
constexpr unsigned k_max_label = 63;
// A name of at most 255 characters has at most 128 labels; a chain of more
// pointers than that cannot be a real name.
constexpr unsigned k_max_jumps = 128;
constexpr size_t k_scratch_align = alignof(dt_dns_resource);

// Reads byte by byte in network order, so p may have any alignment, as fields after a name usually
// do. The caller checks that both bytes exist.
uint16_t get16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t get32(const uint8_t *p) {
  // Each byte is widened before the shift; p[0] would otherwise be a signed int and shifting it by
  // 24 could reach the sign bit.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Wire flags word <-> the message's packed form (bit 0 QR ... bits 12-15 RCODE).
uint16_t flags_from_wire(uint16_t w) {
  // Example: wire 0x8183 has QR, RD, RA and RCODE 3 set, which become bits 0, 7, 8 and 12-13, so
  // the result is 0x3181.
  uint16_t f = 0;
  f |= (w >> 15) & 0x1u;                                // QR
  f |= static_cast<uint16_t>(((w >> 11) & 0xFu) << 1);  // opcode
  f |= static_cast<uint16_t>(((w >> 10) & 0x1u) << 5);  // AA
  f |= static_cast<uint16_t>(((w >> 9) & 0x1u) << 6);   // TC
  f |= static_cast<uint16_t>(((w >> 8) & 0x1u) << 7);   // RD
  f |= static_cast<uint16_t>(((w >> 7) & 0x1u) << 8);   // RA
  f |= static_cast<uint16_t>(((w >> 4) & 0x7u) << 9);   // Z
  f |= static_cast<uint16_t>((w & 0xFu) << 12);         // RCODE
  return f;
}
// Exact inverse of flags_from_wire; both must change together. A packed value with only RD set,
// 0x80, becomes 0x0100 on the wire.
uint16_t flags_to_wire(uint16_t f) {
  uint16_t w = 0;
  w |= static_cast<uint16_t>((f & 0x1u) << 15);
  w |= static_cast<uint16_t>(((f >> 1) & 0xFu) << 11);
  w |= static_cast<uint16_t>(((f >> 5) & 0x1u) << 10);
  w |= static_cast<uint16_t>(((f >> 6) & 0x1u) << 9);
  w |= static_cast<uint16_t>(((f >> 7) & 0x1u) << 8);
  w |= static_cast<uint16_t>(((f >> 8) & 0x1u) << 7);
  w |= static_cast<uint16_t>(((f >> 9) & 0x7u) << 4);
  w |= static_cast<uint16_t>((f >> 12) & 0xFu);
  return w;
}

char lower(char c) {
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF, and name bytes may be above 0x7F.
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// A decoded name: at most 255 characters and a terminator, on the stack.
struct name_text {
  // Not terminated while it is being built; scratch_string adds the NUL to its copy.
  char text[DT_DNS_NAME_MAX + 2];
  size_t size = 0;
  void clear() { size = 0; }
  bool empty() const { return size == 0; }
  bool append(const char *s, size_t n) {
    // size never exceeds DT_DNS_NAME_MAX, so the subtraction cannot wrap. On failure nothing is
    // added.
    if (n > DT_DNS_NAME_MAX - size) {
      return false;
    }
    std::memcpy(text + size, s, n);
    size += n;
    return true;
  }
};

// A label's bytes as text. A dot or a backslash inside a label is escaped
// with a backslash (the presentation form), so the one label "a.b" reads
// "a\.b" and never equals the two labels "a.b".
bool append_label(name_text &out, const uint8_t *label, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(label[i]);
    // The escape counts towards the name limit too, so a name full of dots inside labels reaches
    // the limit sooner than its wire length suggests.
    if ((c == '.' || c == '\\') && !out.append("\\", 1)) {
      return false;
    }
    if (!out.append(&c, 1)) {
      return false;
    }
  }
  return true;
}

// Decodes the (possibly compressed) name at offset pos of buf[0..len) into
// out as dotted text; returns the offset after the name's in-line part, or 0
// when malformed. Every pointer must point before the start of the label run
// it interrupts, so the walk always moves backwards and ends.
size_t decode_name(const uint8_t *buf, size_t len, size_t pos, name_text &out) {
  out.clear();
  size_t cur = pos;
  size_t run_start = pos;
  // 0 means that no pointer has been followed yet. A real end is at least 1, so 0 can also serve
  // as the error result.
  size_t end_inline = 0;
  unsigned jumps = 0;
  for (;;) {
    if (cur >= len) {
      return 0;
    }
    uint8_t b = buf[cur];
    if (b == 0) {
      if (end_inline == 0) {
        end_inline = cur + 1;
      }
      return end_inline;
    }
    if ((b & 0xC0) == 0xC0) {
      if (cur + 1 >= len) {
        return 0;
      }
      // The low six bits of the first byte and the whole second byte form a 14-bit offset from the
      // start of buf, so buf must begin at the message header.
      size_t target = (static_cast<size_t>(b & 0x3F) << 8) | buf[cur + 1];
      if (target >= run_start || ++jumps > k_max_jumps) {
        return 0;
      }
      // Only the first pointer ends the in-line part; later ones belong to text stored elsewhere
      // in the packet.
      if (end_inline == 0) {
        end_inline = cur + 2;
      }
      cur = target;
      // Lowering the limit to the new target makes every further pointer go strictly lower, which
      // rules out loops.
      run_start = target;
      continue;
    }
    if (b > k_max_label) {
      return 0;  // 0x40 and 0x80 label types are not in use
    }
    // Equality is let through here because the label itself fits; the missing terminator is then
    // caught by the bounds check at the top of the loop.
    if (cur + 1 + b > len) {
      return 0;
    }
    // Names are handed on as C text: a NUL inside a label would cut the name
    // short, so that it would compare equal to a name it is not.
    if (std::memchr(buf + cur + 1, '\0', b) != nullptr) {
      return 0;
    }
    // The dot goes before every label but the first, so the text has no trailing dot and the root
    // name comes out empty.
    if ((!out.empty() && !out.append(".", 1)) || !append_label(out, buf + cur + 1, b)) {
      return 0;
    }
    cur += 1 + b;
  }
}

// Compares without regard to case, since DNS names match that way. b is given by length because
// message_qd passes the tail of a longer string.
bool names_equal_text(const name_text &a, const char *b, size_t blen) {
  if (a.size != blen) {
    return false;
  }
  for (size_t i = 0; i < blen; ++i) {
    if (lower(a.text[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Scratch allocation; null when the scratch area is full.
void *scratch_alloc(dt_dns_message *m, size_t size, size_t align) {
  // Aligned as an address, whatever the alignment of the caller's area.
  const uintptr_t base = reinterpret_cast<uintptr_t>(m->scratch);
  // Rounds the address up and turns it back into an offset. With base 0x1004, 3 bytes used and
  // align 8, the address 0x1007 rounds up to 0x1008, so start is 4.
  size_t start = static_cast<size_t>((base + m->scratch_used + align - 1) / align * align - base);
  // start is checked first so that the subtraction cannot wrap. A refused request leaves
  // scratch_used as it was.
  if (m->scratch == nullptr || start > m->scratch_size || size > m->scratch_size - start) {
    return nullptr;
  }
  m->scratch_used = start + size;
  return m->scratch + start;
}

// Copies the name out of the stack buffer so it outlives the decoding call. It stays valid until
// message_parse_next resets the scratch area.
const char *scratch_string(dt_dns_message *m, const name_text &s) {
  char *p = static_cast<char *>(scratch_alloc(m, s.size + 1, 1));
  if (p != nullptr) {
    std::memcpy(p, s.text, s.size);
    p[s.size] = '\0';
  }
  return p;
}

}  // namespace

extern "C" {

// The value 0 occurs twice, as INVALID and in the closing entry; only the null string marks the
// latter.
const aud_string_table_entry k_aud_dns_rr_table[] = {
    {0, "INVALID"}, {1, "A"},     {2, "NS"},   {5, "CNAME"}, {6, "SOA"},   {10, "NULL"}, {12, "PTR"},
    {16, "TXT"},    {28, "AAAA"}, {33, "SRV"}, {41, "OPT"},  {47, "NSEC"}, {255, "ANY"}, {0, nullptr}};

const char *dt_dns_rr_type_name(uint16_t type) {
  return aud_string_table_get_string_for_value(k_aud_dns_rr_table, type);
}

void dt_nssupport_init_message(dt_dns_message *message) {
  if (message == nullptr) {
    return;
  }
  // The scratch area belongs to the caller and survives the reset. These two fields are read
  // before the memset, so they must hold defined values even on the first call.
  uint8_t *scratch = message->scratch;
  size_t scratch_size = message->scratch_size;
  std::memset(message, 0, sizeof *message);
  message->scratch = scratch;
  message->scratch_size = scratch_size;
  message->packet = message->buffer;
  // Questions are written after the header, whose bytes message_packet fills in last.
  message->write_pos = DT_DNS_HEADER_SIZE;
}

void dt_nssupport_set_scratch(dt_dns_message *message, void *scratch, size_t size) {
  if (message == nullptr) {
    return;
  }
  message->scratch = static_cast<uint8_t *>(scratch);
  // A null area gets size 0, so no later allocation can succeed from it whatever size was passed.
  message->scratch_size = scratch == nullptr ? 0 : size;
  message->scratch_used = 0;
}

aud_error_t message_qd(dt_dns_message *m, const char *name, uint16_t type, uint16_t rclass) {
  if (m == nullptr || name == nullptr) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  if (m->write_pos < DT_DNS_HEADER_SIZE) {
    m->write_pos = DT_DNS_HEADER_SIZE;
  }
  size_t len = std::strlen(name);
  // One trailing dot is dropped, so "example.com." and "example.com" are written alike, and "." or
  // an empty string becomes the root name.
  if (len > 0 && name[len - 1] == '.') {
    --len;
  }
  if (len > DT_DNS_NAME_MAX) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // Label starts of the name.
  size_t starts[DT_DNS_NAME_MAX / 2 + 2];
  size_t lens[DT_DNS_NAME_MAX / 2 + 2];
  unsigned nlabels = 0;
  for (size_t i = 0; i < len;) {
    size_t j = i;
    while (j < len && name[j] != '.') {
      ++j;
    }
    // An empty label, as in "a..b", must be refused because a zero length byte would end the name
    // on the wire.
    if (j == i || j - i > k_max_label) {
      return AUD_ERR_INVALIDPARAMETER;
    }
    starts[nlabels] = i;
    lens[nlabels] = j - i;
    ++nlabels;
    i = j + 1;
  }

  // Longest suffix already written in this message.
  unsigned suffix_label = nlabels;
  uint16_t pointer = 0;
  name_text written;
  // k starts at the whole name and drops one leading label at a time, so the first match is the
  // longest and saves the most bytes.
  for (unsigned k = 0; k < nlabels && suffix_label == nlabels; ++k) {
    const char *suffix = name + starts[k];
    size_t suffix_len = len - starts[k];
    for (unsigned p = 0; p < m->num_name_positions; ++p) {
      if (decode_name(m->buffer, m->write_pos, m->name_positions[p], written) != 0 &&
          names_equal_text(written, suffix, suffix_len)) {
        suffix_label = k;
        pointer = m->name_positions[p];
        break;
      }
    }
  }

  // Starts with the 4 bytes of type and class. In the ftp example that is 4 + (1 + 3) + 2 = 10
  // bytes.
  size_t need = 4;
  for (unsigned k = 0; k < suffix_label; ++k) {
    need += 1 + lens[k];
  }
  need += suffix_label < nlabels ? 2 : 1;
  // The full size is checked before the first byte is written, so a question that does not fit
  // leaves the buffer, the recorded positions and the count untouched.
  if (need > DT_DNS_MESSAGE_SIZE - m->write_pos) {
    return AUD_ERR_NOBUFS;
  }
  uint8_t *out = m->buffer;
  size_t pos = m->write_pos;
  for (unsigned k = 0; k < suffix_label; ++k) {
    // Pointers hold 14 bits, so later offsets could not be referred to. A full table only costs
    // compression, not correctness.
    if (m->num_name_positions < DT_DNS_COMPRESSION_POSITIONS && pos < 0x3FFF) {
      m->name_positions[m->num_name_positions++] = static_cast<uint16_t>(pos);
    }
    out[pos++] = static_cast<uint8_t>(lens[k]);
    std::memcpy(out + pos, name + starts[k], lens[k]);
    pos += lens[k];
  }
  if (suffix_label < nlabels) {
    out[pos++] = static_cast<uint8_t>(0xC0 | (pointer >> 8));
    out[pos++] = static_cast<uint8_t>(pointer & 0xFF);
  } else {
    out[pos++] = 0;
  }
  put16(out + pos, type);
  put16(out + pos + 2, rclass);
  pos += 4;
  m->write_pos = pos;
  ++m->qdcount;
  return AUD_SUCCESS;
}

// Fills in the header from the fields, so call it after the last message_qd and before sending. It
// can be called again after more questions are added.
const uint8_t *message_packet(dt_dns_message *m) {
  if (m == nullptr) {
    return nullptr;
  }
  if (m->write_pos < DT_DNS_HEADER_SIZE) {
    m->write_pos = DT_DNS_HEADER_SIZE;
  }
  uint8_t *b = m->buffer;
  put16(b, m->id);
  put16(b + 2, flags_to_wire(m->flags));
  put16(b + 4, m->qdcount);
  put16(b + 6, m->ancount);
  put16(b + 8, m->nscount);
  put16(b + 10, m->arcount);
  m->packet = m->buffer;
  m->packet_len = m->write_pos;
  return m->buffer;
}

// Takes a const message, so it applies the minimum header length to the result instead of
// correcting write_pos.
size_t message_packet_len(const dt_dns_message *m) {
  if (m == nullptr) {
    return 0;
  }
  return m->write_pos < DT_DNS_HEADER_SIZE ? DT_DNS_HEADER_SIZE : m->write_pos;
}

// Starts a reading pass and returns the position for the first message_parse_next. The packet is
// kept by pointer, so it must stay in place and unchanged until the pass is over.
const uint8_t *message_parse_head(dt_dns_message *m, const uint8_t *packet, size_t len) {
  if (m == nullptr || packet == nullptr || len < DT_DNS_HEADER_SIZE) {
    return nullptr;
  }
  m->packet = packet;
  m->packet_len = len;
  m->id = get16(packet);
  m->flags = flags_from_wire(get16(packet + 2));
  m->qdcount = get16(packet + 4);
  m->ancount = get16(packet + 6);
  m->nscount = get16(packet + 8);
  m->arcount = get16(packet + 10);
  m->last_section = DT_DNS_SECTION_NONE;
  std::memset(m->parsed, 0, sizeof m->parsed);
  m->question = nullptr;
  m->resource = nullptr;
  return packet + DT_DNS_HEADER_SIZE;
}

// Reads one entry and returns the position of the next, which the caller passes back in. Null
// means either that all wanted entries were read or that one was malformed or too big for the
// scratch area.
const uint8_t *message_parse_next(dt_dns_message *m, const uint8_t *position, int answers_only) {
  if (m == nullptr || position == nullptr || m->packet == nullptr || position < m->packet ||
      position > m->packet + m->packet_len) {
    return nullptr;
  }
  // The header counts decide which section the entry belongs to, as the wire has no section marks.
  // Entries must therefore be read in order, without skipping.
  const uint16_t counts[4] = {m->qdcount, m->ancount, m->nscount, m->arcount};
  int section = -1;
  for (int s = 0; s < 4; ++s) {
    if (answers_only && s >= 2) {
      break;
    }
    if (m->parsed[s] < counts[s]) {
      section = s;
      break;
    }
  }
  if (section < 0) {
    return nullptr;
  }
  // Each call reuses the whole scratch area, so the question or record from the previous call,
  // with its strings, is no longer valid.
  m->scratch_used = 0;
  m->question = nullptr;
  m->resource = nullptr;

  const uint8_t *pkt = m->packet;
  const size_t len = m->packet_len;
  size_t pos = static_cast<size_t>(position - pkt);
  name_text name;
  size_t after = decode_name(pkt, len, pos, name);
  if (after == 0) {
    return nullptr;
  }

  if (section == 0) {
    if (after + 4 > len) {
      return nullptr;
    }
    auto *q =
        static_cast<dt_dns_question *>(scratch_alloc(m, sizeof(dt_dns_question), alignof(dt_dns_question)));
    if (q == nullptr) {
      return nullptr;
    }
    q->name = scratch_string(m, name);
    if (q->name == nullptr) {
      return nullptr;
    }
    q->type = get16(pkt + after);
    q->rclass = get16(pkt + after + 2);
    m->question = q;
    m->parsed[0]++;
    m->last_section = DT_DNS_SECTION_QUESTION;
    return pkt + after + 4;
  }

  // Type, class, TTL and data length take 2 + 2 + 4 + 2 bytes.
  if (after + 10 > len) {
    return nullptr;
  }
  auto *r = static_cast<dt_dns_resource *>(scratch_alloc(m, sizeof(dt_dns_resource), k_scratch_align));
  if (r == nullptr) {
    return nullptr;
  }
  std::memset(r, 0, sizeof *r);
  r->name = scratch_string(m, name);
  if (r->name == nullptr) {
    return nullptr;
  }
  r->type = get16(pkt + after);
  r->rclass = get16(pkt + after + 2);
  r->ttl = get32(pkt + after + 4);
  r->data_len = get16(pkt + after + 8);
  const size_t data_pos = after + 10;
  // The check above ensures data_pos is at most len, so the subtraction cannot wrap.
  if (r->data_len > len - data_pos) {
    return nullptr;
  }
  const size_t data_end = data_pos + r->data_len;

  auto copy_data = [&]() -> bool {
    // With no data, r->data stays null from the memset.
    if (r->data_len == 0) {
      return true;
    }
    auto *d = static_cast<uint8_t *>(scratch_alloc(m, r->data_len, 1));
    if (d == nullptr) {
      return false;
    }
    std::memcpy(d, pkt + data_pos, r->data_len);
    r->data = d;
    return true;
  };
  // A name inside the record data must have its in-line part within the data.
  auto data_name = [&](size_t at, const char **outp) -> bool {
    name_text n;
    // Decoding is bounded by the whole packet, not the record, because a compression pointer may
    // lead back to names before this record.
    size_t end = decode_name(pkt, len, at, n);
    if (end == 0 || end > data_end) {
      return false;
    }
    *outp = scratch_string(m, n);
    return *outp != nullptr;
  };

  switch (r->type) {
    case DT_DNS_RR_A:
      if (r->data_len != 4 || !copy_data()) {
        return nullptr;
      }
      // The four address bytes are copied as they stand, so rr.a stays in network byte order.
      std::memcpy(&r->rr.a, pkt + data_pos, 4);
      break;
    case DT_DNS_RR_NS:
    case DT_DNS_RR_CNAME:
    case DT_DNS_RR_PTR:
      if (!copy_data() || !data_name(data_pos, &r->rr.name)) {
        return nullptr;
      }
      break;
    case DT_DNS_RR_SRV:
      // Three 16-bit fields and at least the one-byte root name make 7.
      if (r->data_len < 7 || !copy_data()) {
        return nullptr;
      }
      r->rr.srv.priority = get16(pkt + data_pos);
      r->rr.srv.weight = get16(pkt + data_pos + 2);
      r->rr.srv.port = get16(pkt + data_pos + 4);
      if (!data_name(data_pos + 6, &r->rr.srv.target)) {
        return nullptr;
      }
      break;
    case DT_DNS_RR_TXT:
      if (!copy_data()) {
        return nullptr;
      }
      break;
    default:
      break;  // skipped without a copy
  }
  m->resource = r;
  m->parsed[section]++;
  // Relies on the section values following header order, one above the index used here: answers,
  // index 1, become 2.
  m->last_section = static_cast<dt_dns_section>(section + 1);
  // Uses the record's own length, so types that are not decoded are stepped over correctly.
  return pkt + data_end;
}

// Accepts one trailing dot on either side: "Example.COM." shrinks from 12 to 11 characters and
// equals "example.com".
int dt_dns_name_equal(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) {
    return 0;
  }
  size_t la = std::strlen(a);
  size_t lb = std::strlen(b);
  if (la > 0 && a[la - 1] == '.') {
    --la;
  }
  if (lb > 0 && b[lb - 1] == '.') {
    --lb;
  }
  if (la != lb) {
    return 0;
  }
  for (size_t i = 0; i < la; ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return 0;
    }
  }
  return 1;
}

}  // extern "C"
