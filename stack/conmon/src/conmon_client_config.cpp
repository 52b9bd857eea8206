// The ConMon client's configuration: defaults and setters.
#include <netinet/in.h>

#include <cstring>
#include <new>

#include "aud_string.h"
#include "conmon_client_internal.h"

extern "C" {

// Creates the client's configuration and gives access to its fields. Creation zeroes the whole
// object and then sets the name, server address, IPC version, channel mask and the two time
// values, so fields such as the metering port or the per-channel packet counts start at 0. It
// returns null when memory runs out. The setters only store values and send nothing; other parts
// of the client read them later.
conmon_client_config *conmon_client_config_new(const char *client_name) {
  auto *config = new (std::nothrow) conmon_client_config();
  if (config == nullptr)
    return nullptr;
  conmon_client_config_set_client_name(config, client_name);
  aud_sockaddr_init(&config->server_address, AF_INET, CONMON_DEFAULT_SERVER_ADDRESS,
                    CONMON_DEFAULT_SERVER_PORT);
  config->ipc_version = CONMON_IPC_VERSION_DEFAULT;
  config->channel_mask = CONMON_CLIENT_DEFAULT_CHANNEL_MASK;
  config->keepalive_interval = CONMON_CLIENT_DEFAULT_KEEPALIVE_S;
  config->connection_timeout = CONMON_CLIENT_DEFAULT_CONNECTION_TIMEOUT_S;
  return config;
}

void conmon_client_config_delete(conmon_client_config *config) {
  delete config;
}

// Channel type n owns bit n of the mask, so type 3 would be 0x8. Only the metering bit changes;
// the other channels keep their setting.
void conmon_client_config_set_metering_channel_enabled(conmon_client_config *config, int enabled) {
  if (enabled)
    config->channel_mask |= 1u << CONMON_CHANNEL_TYPE_METERING;
  else
    config->channel_mask &= ~(1u << CONMON_CHANNEL_TYPE_METERING);
}

// A null name leaves an empty string. A name that is too long is cut to fit with its terminator,
// and clearing first removes the tail of a longer earlier name.
void conmon_client_config_set_client_name(conmon_client_config *config, const char *name) {
  std::memset(config->client_name, 0, sizeof config->client_name);
  if (name != nullptr)
    aud_strlcpy(config->client_name, name, sizeof config->client_name);
}
// Returns a pointer into the configuration: it is valid until the configuration is deleted, and
// its text changes with the next set.
const char *conmon_client_config_get_client_name(const conmon_client_config *config) {
  return config->client_name;
}

// Null is a valid argument and stores the null address instead of the default server address.
void conmon_client_config_set_server_address(conmon_client_config *config, const aud_sockaddr *address) {
  if (address == nullptr)
    aud_sockaddr_init_null(&config->server_address);
  else
    config->server_address = *address;
}
const aud_sockaddr *conmon_client_config_get_server_address(const conmon_client_config *config) {
  return &config->server_address;
}

void conmon_client_config_set_ipc_version(conmon_client_config *config, uint16_t version) {
  config->ipc_version = version;
}
uint16_t conmon_client_config_get_ipc_version(const conmon_client_config *config) {
  return config->ipc_version;
}

// Replaces the whole mask, including the metering bit set by
// conmon_client_config_set_metering_channel_enabled, so the later of the two calls wins.
void conmon_client_config_set_channel_mask(conmon_client_config *config, uint32_t mask) {
  config->channel_mask = mask;
}
uint32_t conmon_client_config_get_channel_mask(const conmon_client_config *config) {
  return config->channel_mask;
}

void conmon_client_config_set_metering_port(conmon_client_config *config, uint16_t port) {
  config->metering_port = port;
}
uint16_t conmon_client_config_get_metering_port(const conmon_client_config *config) {
  return config->metering_port;
}

// While the group is 0, the domain part refuses to register for vendor broadcast messages with
// AUD_ERR_NOTSUPPORTED.
void conmon_client_config_set_vendor_broadcast_group(conmon_client_config *config, uint32_t group) {
  config->vendor_broadcast_group = group;
}
uint32_t conmon_client_config_get_vendor_broadcast_group(const conmon_client_config *config) {
  return config->vendor_broadcast_group;
}

void conmon_client_config_set_metering_optional(conmon_client_config *config, int optional) {
  config->metering_optional = optional != 0;
}
int conmon_client_config_get_metering_optional(const conmon_client_config *config) {
  return static_cast<int>(config->metering_optional);
}

void conmon_client_config_set_read_pass_per_callback(conmon_client_config *config, int enabled) {
  config->read_pass_per_callback = enabled != 0;
}
int conmon_client_config_get_read_pass_per_callback(const conmon_client_config *config) {
  return static_cast<int>(config->read_pass_per_callback);
}

// An out-of-range type is ignored without an error, which keeps the write inside the array.
// Storing 0 brings back the default.
void conmon_client_config_set_packets_per_pass(conmon_client_config *config, uint16_t type, uint32_t n) {
  if (type < CONMON_NUM_CHANNELS)
    config->packets_per_pass[type] = n;
}
uint32_t conmon_client_config_get_packets_per_pass(const conmon_client_config *config, uint16_t type) {
  if (type >= CONMON_NUM_CHANNELS)
    return 0;
  // A stored 0 means not set: after setting 5 the getter returns 5, after setting 0 it returns
  // CONMON_CHANNEL_PACKETS_PER_PASS_DEFAULT.
  return config->packets_per_pass[type] ? config->packets_per_pass[type]
                                        : static_cast<uint32_t>(CONMON_CHANNEL_PACKETS_PER_PASS_DEFAULT);
}

// Null switches joining off and also wipes the stored UUID, so no earlier domain remains behind a
// cleared flag.
void conmon_client_config_set_join_domain(conmon_client_config *config, const daved_domain_uuid *domain) {
  config->join_domain = domain != nullptr;
  config->join_domain_uuid = domain ? *domain : daved_domain_uuid{};
}

void conmon_client_config_set_keepalive_interval(conmon_client_config *config, uint16_t seconds) {
  config->keepalive_interval = seconds;
}
uint16_t conmon_client_config_get_keepalive_interval(const conmon_client_config *config) {
  return config->keepalive_interval;
}
// Besides its use for connecting, this is the grace period the domain part adds to the deadline of
// each request it sends.
void conmon_client_config_set_connection_timeout(conmon_client_config *config, uint16_t seconds) {
  config->connection_timeout = seconds;
}
uint16_t conmon_client_config_get_connection_timeout(const conmon_client_config *config) {
  return config->connection_timeout;
}

}  // extern "C"
