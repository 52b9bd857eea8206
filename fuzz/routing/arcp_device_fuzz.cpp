// Device-level ARCP responses: capabilities with the media resource counts
// chain, names, properties and their values, port range, AES67 state,
// receive-flow error tables and transmit labels.
#include "arcp.h"
#include "arcp_fuzz_input.h"

using arcp_fuzz::check_inside;
using arcp_fuzz::check_segment;
using arcp_fuzz::check_text;

namespace {

// The kind byte modulo 6 indexes this list, so a change in its length needs the same change in
// that modulus.
constexpr uint16_t kErrorTableOps[] = {0x4000, 0x4010, 0x4011, 0x4012, 0x4013, 0x4020};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  arcp_fuzz::Input in(data, size);
  if (!in.ok) {
    return 0;
  }
  const dgcp_header *h = in.h;
  (void)arcp_node_query_flags(h);
  (void)arcp_node_query_tx_max_bund(h);
  (void)arcp_node_query_status(h);
  (void)arcp_node_query_per_rxflow_error_fields(h);
  (void)arcp_node_query_max_display_group_id(h);
  const uint8_t *seg = arcp_node_query_media_resources(h);
  // seg is both the segment read and the place where the next one is stored. The guard stops after
  // 256 steps, so a chain that loops back on itself cannot run forever.
  for (int guard = 0; seg && guard < 256; guard++) {
    check_segment(h, seg);
    arcp_resource_counts counts;
    (void)arcp_resource_counts_read(seg, &seg, &counts);
  }
  check_text(h, arcp_names_legacy_name(h));
  const uint8_t *names = arcp_names_name_record(h);
  // A missing record is null, which passes the check, and the name readers below are still called
  // with it.
  check_inside(h, names, 16);
  check_text(h, arcp_names_device_name(h, names));
  check_text(h, arcp_names_default_name(h, names));
  check_text(h, arcp_names_advertised_name(h, names));
  const uint8_t *version = arcp_names_version_record(h);
  check_inside(h, version, 16);
  (void)arcp_names_router_version(version);
  for (uint16_t key : {0x0201, 0x8204, 0x8205, 0x8218, 0x8021, 0x00F0, 0x0064}) {
    const uint8_t *e = dgcp_props_by_key(h, key);
    uint32_t v;
    char text[ARCP_PROP_TEXT_SIZE];
    (void)arcp_prop_value_u32(h, e, &v);
    (void)arcp_prop_value_text(h, e, text);
  }
  uint16_t a, b;
  (void)arcp_rx_port_range(h, &a, &b);
  (void)arcp_rx_port_range_unicast_ports(h, &a, &b);
  (void)arcp_aes67_state_enabled(h);
  (void)arcp_rx_aes67_unicast_ports(h, &a, &b);
  // Rewrites the opcode in the buffer h points to, so the readers above saw the input's own opcode
  // and those below see this one. Kind 8 gives 8 % 6 = 2, opcode 0x4011.
  in.set_opcode(kErrorTableOps[in.kind % 6]);
  arcp_rxflow_error_table t;
  if (arcp_rxflow_error_table_read(h, in.kind & 7, (in.kind >> 3) & 3, &t) == AUD_SUCCESS) {
    // The table must lie inside as a whole: 4 flows on 2 interfaces with 8-byte entries need 64
    // bytes. The last entry is then looked up.
    check_inside(h, t.entries, t.entry_size * t.flows * t.intfs);
    (void)arcp_rxflow_error_table_entry(&t, t.flows - 1, t.intfs - 1);
  }
  for (unsigned i = 0; i <= arcp_tx_aliases_count(h); i++) {
    const uint8_t *e = arcp_tx_aliases_at_index(h, i);
    // Null for the index past the count passes here, so the label is read only after the test
    // below.
    check_inside(h, e, 6);
    if (e) {
      check_text(h, arcp_tx_alias_label(h, e));
    }
  }
  for (unsigned i = 0; i <= arcp_query_range_count(h); i++) {
    (void)arcp_query_range_at_index(h, i, &a, &b);
  }
  return 0;
}
