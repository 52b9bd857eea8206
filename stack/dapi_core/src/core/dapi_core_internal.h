// The component classes behind the opaque dapi_component handle and the
// core's registry. Private to the core.
#ifndef DAPI_CORE_INTERNAL_H
#define DAPI_CORE_INTERNAL_H

#include "dapi_core.h"

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

struct dapi_component {
  virtual ~dapi_component() = default;
  virtual void *get_context() const = 0;
  virtual dapi_ddp_component *get_ddp_component() const = 0;
  virtual daved_domain_uuid get_domain_uuid() const = 0;
  virtual uint32_t get_domain_policy() const = 0;
  virtual uint32_t get_domain_access_policy() const = 0;
  virtual uint32_t get_ddm_connection_state() const = 0;
  virtual int is_domain_changing() const = 0;
  virtual int32_t get_dapi_environment() const = 0;
  virtual uint16_t get_id() const = 0;
  virtual void set_events_enable(uint32_t enable) = 0;
  virtual void set_id(uint16_t id) = 0;
  virtual aud_error_t get_domain_address(uint32_t which, union aud_sockaddr *address) const = 0;
  virtual void set_callbacks(void *context, dapi_component_event_fn on_event,
                             dapi_ddp_component__on_recv_msg_fn on_ddp_message) = 0;
};

class dapi_core_component;

// What the core keeps next to its C-visible fields.
struct dapi_core_registry {
  static constexpr size_t kIds = 0x10000;

  std::list<dapi_core_component *> components;  // registration order
  std::vector<uint16_t> users_of_id = std::vector<uint16_t>(kIds);
  std::vector<uint64_t> used_ids = std::vector<uint64_t>(kIds / 64);  // bit set while users_of_id > 0

  void add_id(uint16_t id);
  void remove_id(uint16_t id);
  // Lowest free id in [from, to], or -1.
  int first_free(int from, int to) const;
};

// The state every component shares.
class dapi_component_common : public dapi_component {
 public:
  static constexpr uint16_t kFollowsActiveDomain = 0x1;

  void *get_context() const override { return context_; }
  dapi_ddp_component *get_ddp_component() const override { return endpoint_.get(); }
  daved_domain_uuid get_domain_uuid() const override { return domain_uuid_; }
  uint32_t get_domain_policy() const override { return domain_policy_; }
  uint32_t get_domain_access_policy() const override { return access_policy_; }
  uint32_t get_ddm_connection_state() const override { return ddm_connection_state_; }
  int is_domain_changing() const override { return domain_changing_; }
  int32_t get_dapi_environment() const override { return environment_kind_; }
  uint16_t get_id() const override { return id_; }
  void set_events_enable(uint32_t enable) override { events_enable_ = enable; }
  void set_id(uint16_t id) override;
  void set_callbacks(void *context, dapi_component_event_fn on_event,
                     dapi_ddp_component__on_recv_msg_fn on_ddp_message) override;

 protected:
  int32_t environment_kind_ = DAPI_ENVIRONMENT_NONE;
  uint16_t id_ = 0;
  void *context_ = nullptr;
  std::shared_ptr<dapi_ddp_component> endpoint_;
  daved_domain_uuid domain_uuid_{};
  uint32_t access_policy_ = 0;
  uint32_t domain_policy_ = 0;
  uint32_t ddm_connection_state_ = DAPI_DDM_CONNECTION_STATE_UNKNOWN;
  dapi_component_event_fn on_event_ = nullptr;
  uint32_t events_enable_ = 0;
  int domain_changing_ = 0;
};

// The one concrete component: registered with a core.
class dapi_core_component final : public dapi_component_common {
 public:
  explicit dapi_core_component(dapi_core *core) : core_(core) {}

  aud_error_t get_domain_address(uint32_t which, union aud_sockaddr *address) const override;

  dapi_core *core() const { return core_; }
  bool make_endpoint(dapi_ddp_demux *demux);
  // Delivers the event when events are on, a callback is set and no deletion is pending.
  void deliver(const dapi_component_event &event);
  // Applies a new domain; false when the UUID is the one the component has.
  bool change_domain(const dapi_active_domain_info &info);

  void set_domain_fields(const dapi_active_domain_info &info);
  void set_ddm_connection_state(uint32_t state) { ddm_connection_state_ = state; }
  void set_environment_kind(int32_t kind) { environment_kind_ = kind; }
  void set_domain_policy(uint32_t policy) { domain_policy_ = policy; }
  void set_access_policy(uint32_t access) { access_policy_ = access; }

  uint16_t flags = kFollowsActiveDomain;
  bool registered = false;
  bool deletion_pending = false;
  std::list<dapi_core_component *>::iterator node;

 private:
  dapi_core *core_;
};

namespace dapi_core_internal {

dapi_active_domain_info active_domain(const dapi_core *core);
// Dispatch bracket: deletions requested inside wait for the outermost end.
void begin_dispatch(dapi_core *core);
void end_dispatch(dapi_core *core);
// Deregisters and frees at once.
void destroy(dapi_core_component *component);
// Gives a registered component another id.
void change_id(dapi_core_component *component, uint16_t id);

}  // namespace dapi_core_internal

#endif
