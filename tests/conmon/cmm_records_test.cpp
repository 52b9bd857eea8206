// The ConMon manager's records and bodies: golden bytes of what the client
// writes, and what the readers make of bodies written by hand.
#include "body_builder.h"
#include "cmm_base.h"
#include "cmmp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using conmon_test::BodyBuilder;

// Checks the cmmp functions on messages in memory, with no manager or loop. Write tests start from
// request() and compare the result of packet_of(), cut to the size in the head, with expected
// bytes. Read tests build a body with BodyBuilder, often through state_body(), and pass the
// message to a cmmp_read function. In these bodies a record is a 16-bit count followed by 16-bit
// entries, and entries that point elsewhere hold offsets from the start of the body, not of the
// packet.
std::vector<uint8_t> packet_of(const dgcp2_message &m) {
  const uint8_t *p = dgcp2_message_get_const_packet(&m);
  return std::vector<uint8_t>(p, p + dgcp2_head_get_size(dgcp2_message_get_const_head(&m)));
}

// The second head is cleared because m starts uninitialised and the golden tests compare those
// bytes too. Clearing comes before the init call, so that nothing the call writes is wiped.
dgcp2_message request(uint16_t opcode) {
  dgcp2_message m;
  dgcp2_message_prepare(&m, DGCP2_FORMAT_2);
  std::memset(dgcp2_message_get_head2(&m), 0, DGCP2_HEAD2_SIZE);
  dgcp2_message_init_request(&m, CMMP_PROTOCOL, opcode);
  return m;
}

// Exactly six bytes are copied from mac, so it must hold at least that many, and name must fit the
// record with its terminator.
cmm_interface interface(const wchar_t *name, std::vector<uint8_t> mac) {
  cmm_interface i{};
  std::wcscpy(i.name, name);
  std::memcpy(i.mac_address, mac.data(), 6);
  return i;
}

TEST(CmmpWrite, ConnectBodyIsTheProcessRecord) {
  dgcp2_message m = request(DGCP2_OPCODE_CONNECT);
  cmm_process p{};
  std::strcpy(p.name, "app");
  p.process_id = 7777;
  // A value the writer would not produce here, so the 0 checked below must have been stored by the
  // call.
  uint16_t at = 99;
  ASSERT_EQ(cmmp_write_process(&m, &p, &at), AUD_SUCCESS);
  EXPECT_EQ(at, 0);
  // The 36 bytes are 20 of heads and 16 of body. "app" with its NUL fills 8 to 11, so the id falls
  // on 12, a multiple of four, without padding; 7777 is 0x1e61.
  const std::vector<uint8_t> expected = {
      0x10, 0x01, 0x00, 0x24, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,  // head: size 36, CONNECT
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,     // second head
      0x00, 0x03, 0x00, 0x08, 0x00, 0x0c, 0x00, 0x00,              // root: name, id, not locking
      'a',  'p',  'p',  0x00,                                      // 8: name
      0x00, 0x00, 0x1e, 0x61,                                      // 12: process id
  };
  EXPECT_EQ(packet_of(m), expected);
  cmm_process back;
  ASSERT_EQ(cmmp_read_process(&m, 0, &back), AUD_SUCCESS);
  EXPECT_STREQ(back.name, "app");
  EXPECT_EQ(back.process_id, 7777u);
  EXPECT_EQ(back.locking_configuration, 0u);
}

TEST(CmmpWrite, SetConfigWithTwoInterfacesAndTheLock) {
  dgcp2_message m = request(CMMP_OPCODE_SET_CONFIG);
  cmm_config config{};
  config.num_interfaces = 2;
  config.interfaces[0] = interface(L"dvd0", {0x02, 0xda, 0x5e, 0x00, 0x00, 0x01});
  config.interfaces[1] = interface(L"dvd1", {0x02, 0xda, 0x5e, 0x00, 0x01, 0x01});
  // The lock value 5 shows that any such non-zero value is written as 1, in the body as well as in
  // the message on stderr.
  const cmm_system_config sc = {CMM_SYSTEM_CONFIG_FLAG_CONFIG | CMM_SYSTEM_CONFIG_FLAG_LOCK, &config, 5};
  testing::internal::CaptureStderr();
  ASSERT_EQ(cmmp_write_system_config(&m, &sc, nullptr), AUD_SUCCESS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "writing lock value 1\n");
  // The body is 82 bytes: the last MAC starts at 76 and takes six, and the heads add 20 to make
  // 102. Each name takes 20 bytes, four characters and a terminator of four bytes each. The second
  // record starts at 50, right after the first MAC, and its six bytes end at 56, so that name
  // needs no padding either.
  const std::vector<uint8_t> expected = {
      0x10, 0x01, 0x00, 0x66, 0x00, 0x00, 0x01, 0x10, 0x00, 0x00,  // head: size 102, SET_CONFIG
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,     // second head
      0x00, 0x03, 0x00, 0x03, 0x00, 0x08, 0x00, 0x01,              // 0: flags 3, config at 8, lock
      0x00, 0x01, 0x00, 0x0c,                                      // 8: config: list at 12
      0x00, 0x02, 0x00, 0x12, 0x00, 0x32,                          // 12: list: 18, 50
      0x00, 0x02, 0x00, 0x18, 0x00, 0x2c,                          // 18: name at 24, MAC at 44
      0,    0,    0,    'd',  0,    0,    0,    'v',  0,    0,    0, 'd', 0, 0, 0, '0', 0, 0, 0, 0,  // 24
      0x02, 0xda, 0x5e, 0x00, 0x00, 0x01,                                                            // 44
      0x00, 0x02, 0x00, 0x38, 0x00, 0x4c,  // 50: name at 56, MAC at 76
      0,    0,    0,    'd',  0,    0,    0,    'v',  0,    0,    0, 'd', 0, 0, 0, '1', 0, 0, 0, 0,  // 56
      0x02, 0xda, 0x5e, 0x00, 0x01, 0x01,                                                            // 76
  };
  EXPECT_EQ(packet_of(m), expected);
}

TEST(CmmpWrite, SystemConfigWithoutConfigOrLock) {
  dgcp2_message m = request(CMMP_OPCODE_SET_CONFIG);
  // Releasing the lock is a request of its own: flag 2 is set and the value is 0. The flag is what
  // sets it apart from a request that leaves the lock alone.
  const cmm_system_config sc = {CMM_SYSTEM_CONFIG_FLAG_LOCK, nullptr, 0};
  testing::internal::CaptureStderr();
  ASSERT_EQ(cmmp_write_system_config(&m, &sc, nullptr), AUD_SUCCESS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "writing lock value 0\n");
  const std::vector<uint8_t> body(m.body, m.body + dgcp2_message_get_body_size(&m));
  EXPECT_EQ(body, (std::vector<uint8_t>{0, 3, 0, 2, 0, 0, 0, 0}));
  // The flag promises a config, so a null pointer is refused here, while above it was accepted
  // because the flag was absent.
  const cmm_system_config missing = {CMM_SYSTEM_CONFIG_FLAG_CONFIG, nullptr, 0};
  EXPECT_EQ(cmmp_write_system_config(&m, &missing, nullptr), AUD_ERR_INVALIDPARAMETER);
}

// A state body: status, name, current config of `current` interfaces,
// pending config (or offset 0), processes.
BodyBuilder state_body(uint16_t status, size_t current, bool pending, size_t processes) {
  BodyBuilder b;
  // The root is reserved first, which puts it at offset 0, and its entries are filled in as the
  // parts are appended. Growing the vector does no harm, because array() returns an offset and not
  // a pointer.
  const uint16_t root = b.array(5);
  b.set(root, 0, status);
  b.set(root, 1, b.str("host-device"));
  b.set(root, 2, b.config(current));
  // Offset 0 can mean "none" because the root itself is there, so no config can start at it.
  b.set(root, 3, pending ? b.config(1) : 0);
  const uint16_t plist = b.array(processes);
  b.set(root, 4, plist);
  for (size_t i = 0; i < processes; ++i) {
    const uint16_t rec = b.array(3);
    b.set(plist, i, rec);
    b.set(rec, 0, b.str("p" + std::to_string(i)));
    // u32() pads to a multiple of four before writing, so the id may not directly follow the name.
    b.set(rec, 1, b.u32(static_cast<uint32_t>(100 + i)));
    b.set(rec, 2, i == 1 ? 7 : 0);  // any non-zero entry locks
  }
  return b;
}

TEST(CmmpRead, StateWithoutPendingConfig) {
  const dgcp2_message m = state_body(CMM_SYSTEM_STATUS_READY, 2, false, 3).message();
  cmm_state s;
  ASSERT_EQ(cmmp_read_state(&m, &s), AUD_SUCCESS);
  EXPECT_EQ(cmm_state_get_system_status(&s), CMM_SYSTEM_STATUS_READY);
  EXPECT_STREQ(cmm_state_get_daved_device_name(&s), "host-device");
  ASSERT_NE(cmm_state_get_current_config(&s), nullptr);
  EXPECT_EQ(cmm_config_num_interfaces(cmm_state_get_current_config(&s)), 2);
  EXPECT_EQ(std::wstring(
                cmm_interface_get_name(cmm_config_interface_at_index(cmm_state_get_current_config(&s), 1))),
            L"if1");
  // The absent config is stored as an empty one, and the getter turns that into null.
  EXPECT_EQ(s.pending_config.num_interfaces, 0);
  EXPECT_EQ(cmm_state_get_pending_config(&s), nullptr);
  ASSERT_EQ(cmm_state_num_processes(&s), 3);
  EXPECT_STREQ(cmm_process_get_name(cmm_state_process_at_index(&s, 2)), "p2");
  EXPECT_EQ(cmm_process_get_id(cmm_state_process_at_index(&s, 2)), 102u);
  // The body holds 7 for this process; the reader reduces it to 1.
  EXPECT_EQ(cmm_process_is_locking_configuration(cmm_state_process_at_index(&s, 1)), 1u);
  // Three processes have indexes 0 to 2, so 3 is the first one past the end.
  EXPECT_EQ(cmm_state_process_at_index(&s, 3), nullptr);

  // A pending config shows only while the status is "Changing".
  const dgcp2_message ready = state_body(CMM_SYSTEM_STATUS_READY, 1, true, 0).message();
  ASSERT_EQ(cmmp_read_state(&ready, &s), AUD_SUCCESS);
  // The reader stores the pending config whatever the status is. Hiding it is the getter's work,
  // so code that reads the field directly sees it.
  EXPECT_EQ(s.pending_config.num_interfaces, 1);
  EXPECT_EQ(cmm_state_get_pending_config(&s), nullptr);
  const dgcp2_message changing = state_body(CMM_SYSTEM_STATUS_CHANGING, 1, true, 0).message();
  ASSERT_EQ(cmmp_read_state(&changing, &s), AUD_SUCCESS);
  ASSERT_NE(cmm_state_get_pending_config(&s), nullptr);
  const dgcp2_message unknown = state_body(CMM_SYSTEM_STATUS_UNKNOWN, 1, false, 0).message();
  ASSERT_EQ(cmmp_read_state(&unknown, &s), AUD_SUCCESS);
  // The body does carry a current config, but with an unknown status the getter withholds it.
  EXPECT_EQ(cmm_state_get_current_config(&s), nullptr);
}

TEST(CmmpRead, ListsAreCutToTheRecords) {
  BodyBuilder options;
  const uint16_t root = options.array(1);
  // Twenty interfaces against room for 16: the read succeeds and keeps the first ones in order, so
  // index 15 has the MAC ending in 15.
  options.set(root, 0, options.interface_list(20));
  const dgcp2_message om = options.message(CMMP_OPCODE_OPTIONS);
  cmm_options o;
  ASSERT_EQ(cmmp_read_options(&om, &o), AUD_SUCCESS);
  EXPECT_EQ(cmm_options_num_interfaces(&o), 16);
  EXPECT_EQ(cmm_options_interface_at_index(&o, 15)->mac_address[5], 15);
  EXPECT_EQ(cmm_options_interface_at_index(&o, 16), nullptr);

  BodyBuilder config;
  config.array(1);  // room before, so the config is not at 0
  // The array before it takes four bytes, a count and one entry, so the config starts at 4. A
  // reader that ignored its offset argument would fail here.
  const uint16_t at = config.config(3);
  const dgcp2_message cm = config.message();
  cmm_config c;
  ASSERT_EQ(cmmp_read_config(&cm, at, &c), AUD_SUCCESS);
  // A config holds two interfaces, fewer than the 16 of the options, so the third is dropped
  // without an error.
  EXPECT_EQ(cmm_config_num_interfaces(&c), 2);

  const dgcp2_message sm = state_body(CMM_SYSTEM_STATUS_READY, 1, false, 20).message();
  cmm_state s;
  ASSERT_EQ(cmmp_read_state(&sm, &s), AUD_SUCCESS);
  EXPECT_EQ(cmm_state_num_processes(&s), 16);
}

TEST(CmmpRead, ShortRootsAndBrokenItems) {
  BodyBuilder info;
  // Three entries are too few for the info record, even though the first is filled in. The reader
  // reports no data instead of a partly filled record.
  const uint16_t root = info.array(3);
  info.set(root, 0, 0x0102);
  const dgcp2_message im = info.message(DGCP2_OPCODE_CONNECT, 1);
  cmm_info i;
  EXPECT_EQ(cmmp_read_info(&im, &i), AUD_ERR_NODATA);
  BodyBuilder empty;
  // A root with count 0 is a body of just two bytes. Both readers below must stop at the count and
  // not look for entries behind it.
  empty.array(0);
  const dgcp2_message em = empty.message(CMMP_OPCODE_OPTIONS);
  cmm_options o;
  EXPECT_EQ(cmmp_read_options(&em, &o), AUD_ERR_NODATA);
  cmm_state s;
  EXPECT_EQ(cmmp_read_state(&em, &s), AUD_ERR_NODATA);

  // A process id whose uint32 would start 2 bytes before the body end.
  BodyBuilder b = state_body(CMM_SYSTEM_STATUS_READY, 1, false, 1);
  if (b.b.size() % 4 == 0) {
    b.b.resize(b.b.size() + 2);
  }
  const size_t plist = static_cast<size_t>((b.b[8] << 8) | b.b[9]);
  const size_t rec = static_cast<size_t>((b.b[plist + 2] << 8) | b.b[plist + 3]);
  b.set(static_cast<uint16_t>(rec), 1, static_cast<uint16_t>(b.b.size() - 2));
  const dgcp2_message bad = b.message();
  EXPECT_EQ(cmmp_read_state(&bad, &s), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(cmm_state_num_processes(&s), 0);
}

TEST(CmmpRead, Info) {
  BodyBuilder info;
  // The fifth entry is left at 0, and the read succeeds without it being set.
  const uint16_t root = info.array(5);
  // The major version is taken from the low byte: 0x0102 gives 2, not 1 or 258.
  info.set(root, 0, 0x0102);
  info.set(root, 1, 0x0003);
  info.set(root, 2, 4567);
  info.set(root, 3, 2);
  const dgcp2_message m = info.message(DGCP2_OPCODE_CONNECT, 1);
  cmm_info i;
  ASSERT_EQ(cmmp_read_info(&m, &i), AUD_SUCCESS);
  cmm_version v{};
  cmm_info_get_version(&i, &v);
  EXPECT_EQ(v.major, 2);  // the low byte
  EXPECT_EQ(v.minor, 3);
  EXPECT_EQ(v.build, 4567);
  EXPECT_EQ(cmm_info_max_daved_networks(&i), 2);
  // A null info counts as zero networks, so a caller may ask before the info has arrived.
  EXPECT_EQ(cmm_info_max_daved_networks(nullptr), 0);
}

TEST(CmmConfig, BuiltFromTheOptionsByMac) {
  cmm_options o{};
  o.num_interfaces = 2;
  o.interfaces[0] = interface(L"eth0", {2, 0, 0, 0, 0, 1});
  o.interfaces[1] = interface(L"eth1", {2, 0, 0, 0, 0, 2});
  cmm_config c{};
  const uint8_t unknown[6] = {2, 0, 0, 0, 0, 9};
  // A MAC that the options lack is refused, and the config stays as it was.
  EXPECT_EQ(cmm_config_add_interface(&c, &o, unknown), AUD_ERR_INVALIDDATA);
  EXPECT_EQ(cmm_config_num_interfaces(&c), 0);
  ASSERT_EQ(cmm_config_add_interface(&c, &o, o.interfaces[1].mac_address), AUD_SUCCESS);
  // A null interface takes up a slot like a real one, so the config now has its two entries and is
  // full.
  ASSERT_EQ(cmm_config_add_null_interface(&c), AUD_SUCCESS);
  // This MAC is known, so the refusal comes from the full config and has a different error from
  // that of an unknown MAC.
  EXPECT_EQ(cmm_config_add_interface(&c, &o, o.interfaces[0].mac_address), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(cmm_config_add_null_interface(&c), AUD_ERR_INVALIDPARAMETER);
  EXPECT_EQ(std::wstring(cmm_interface_get_name(cmm_config_interface_at_index(&c, 0))), L"eth1");
  // The null interface is still found by its index; being unconfigured is what marks it.
  EXPECT_EQ(cmm_interface_is_configured(cmm_config_interface_at_index(&c, 1)), 0);
  // The result points into the options and is no copy, so it is valid only as long as they are.
  // Names must match in full, which is why "eth" finds nothing.
  EXPECT_EQ(cmm_options_interface_with_name(&o, L"eth0"), &o.interfaces[0]);
  EXPECT_EQ(cmm_options_interface_with_name(&o, L"eth"), nullptr);
  // An interface without a name still counts as configured when its MAC is not all zero.
  const cmm_interface unnamed = interface(L"", {0, 0, 0, 0, 0, 1});
  EXPECT_EQ(cmm_interface_is_configured(&unnamed), 1);
  cmm_config_reset(&c);
  EXPECT_EQ(cmm_config_num_interfaces(&c), 0);
  EXPECT_STREQ(cmm_system_status_to_string(CMM_SYSTEM_STATUS_OPTIONS_CHANGED), "Options Changed");
  // A status with no text of its own yields a placeholder, not null, so the result can be printed
  // directly.
  EXPECT_STREQ(cmm_system_status_to_string(7), "???");
}

}  // namespace
