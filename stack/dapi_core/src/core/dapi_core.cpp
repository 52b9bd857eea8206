/*
 * Keeps the components of one core in a registry, gives them 16-bit ids and tells them about
 * domain and connection changes. Registration takes the lowest free id from a bitmap that add_id
 * and remove_id keep in step with a per-id use count. Change notices walk the registry between
 * begin_dispatch and end_dispatch, so a component deleted by a callback stays in the list until
 * the walk is over. The core has to be initialised, and then given its id bounds, before
 * components can register.
 */
#include "core/dapi_core_internal.h"

#include "aud_env.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace {

constexpr uint16_t kMaxComponentId = 0x7fff;

dapi_active_domain_info make_default_domain_info() {
  dapi_active_domain_info info{};
  std::memset(&info.domain_uuid, 0xff, sizeof info.domain_uuid);  // the ad-hoc domain
  info.access_policy = 5;
  info.domain_policy = 3;
  return info;
}

}  // namespace

extern "C" const dapi_active_domain_info k_default_domain_info = make_default_domain_info();

// Ids are counted, not just flagged, because two components may briefly hold the same one while
// dapi_core_update_component_ids shifts them: with ids 2 and 3 and a delta of 1, the first moves
// to 3 before the second leaves it. The bitmap bit changes only when the count leaves or reaches
// 0.
void dapi_core_registry::add_id(uint16_t id) {
  if (users_of_id[id]++ == 0) {
    used_ids[id / 64] |= uint64_t{1} << (id % 64);
  }
}

void dapi_core_registry::remove_id(uint16_t id) {
  if (users_of_id[id] > 0 && --users_of_id[id] == 0) {
    used_ids[id / 64] &= ~(uint64_t{1} << (id % 64));
  }
}

// Steps through the bitmap one 64-bit word at a time; an empty range gives -1. From 70 with 70 and
// 71 taken, the mask drops bits 0 to 5 of word 1, the lowest free bit is 8, and the result is 64 +
// 8 = 72 if 'to' allows it.
int dapi_core_registry::first_free(int from, int to) const {
  while (from <= to) {
    // Bits of the word at 'from' that are free and not below it.
    const uint64_t free_bits = ~used_ids[from / 64] & (~uint64_t{0} << (from % 64));
    if (free_bits != 0) {
      const int id = (from & ~63) + std::countr_zero(free_bits);
      return id <= to ? id : -1;
    }
    from = (from & ~63) + 64;
  }
  return -1;
}

namespace dapi_core_internal {

// The callback writes over a copy of the default, so whatever it leaves untouched, or a core
// without the callback, yields the ad-hoc values.
dapi_active_domain_info active_domain(const dapi_core *core) {
  dapi_active_domain_info info = k_default_domain_info;
  if (core && core->callbacks.get_active_domain_info) {
    core->callbacks.get_active_domain_info(core->callbacks.context, &info);
  }
  return info;
}

void begin_dispatch(dapi_core *core) {
  ++core->dispatching;
}

void end_dispatch(dapi_core *core) {
  if (--core->dispatching > 0 || !core->registry) {
    return;
  }
  auto &components = core->registry->components;
  for (auto it = components.begin(); it != components.end();) {
    // Step on before destroy, which erases this component's node from the list.
    dapi_core_component *component = *it++;
    if (component->deletion_pending) {
      component->deletion_pending = false;
      destroy(component);
    }
  }
}

void change_id(dapi_core_component *component, uint16_t id) {
  dapi_core_registry *registry = component->core()->registry;
  registry->remove_id(component->get_id());
  component->set_id(id);
  registry->add_id(id);
}

}  // namespace dapi_core_internal

using dapi_core_internal::begin_dispatch;
using dapi_core_internal::end_dispatch;

extern "C" {

aud_error_t dapi_core_initialise(dapi_core *core, aud_env *env, const dapi_core_callbacks *callbacks) {
  if (!core || !env) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  auto *registry = new (std::nothrow) dapi_core_registry();
  if (!registry) {
    return AUD_ERR_NOMEMORY;
  }
  // On entry the field must be null or hold a registry made here, since it is freed.
  delete core->registry;
  core->registry = registry;
  core->env = env;
  core->base_id = core->max_id = core->next_id = 0;
  core->callbacks = callbacks ? *callbacks : dapi_core_callbacks{};
  core->dispatching = 0;
  aud_env_set_context(env, core, nullptr);
  return AUD_SUCCESS;
}

aud_error_t dapi_core_terminate(dapi_core *core) {
  if (!core) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // A core that still has registered components is refused, since they hold iterators into its
  // list and a pointer to the core.
  if (core->registry && !core->registry->components.empty()) {
    return AUD_ERR_INVALIDSTATE;
  }
  delete core->registry;
  core->registry = nullptr;
  core->env = nullptr;
  return AUD_SUCCESS;
}

int dapi_core_set_component_id_bounds(dapi_core *core, uint16_t base, uint16_t count) {
  if (!core) {
    return 0;
  }
  // The base stays reserved, so the result is one less than the count: base 100 and count 50 give
  // a maximum of 149 and 49 usable ids. The sum is taken in int so that it cannot wrap at 16 bits;
  // a count of 0 or a range past 0x7fff ends at 0x7fff.
  const int last = int{base} + int{count} - 1;
  core->base_id = base;
  core->next_id = static_cast<uint16_t>(base + 1);
  core->max_id = (count == 0 || last >= kMaxComponentId) ? kMaxComponentId : static_cast<uint16_t>(last);
  return std::max(0, int{core->max_id} - int{core->base_id});
}

void dapi_core_update_component_ids(dapi_core *core, uint16_t delta) {
  if (!core || !core->registry) {
    return;
  }
  for (dapi_core_component *component : core->registry->components) {
    core->registry->remove_id(component->get_id());
    // The sum wraps at 16 bits, so a delta of 0xffff moves each id down by one.
    component->set_id(static_cast<uint16_t>(component->get_id() + delta));
    core->registry->add_id(component->get_id());
  }
}

dapi_component *dapi_core_component_with_id(const dapi_core *core, uint16_t id) {
  if (!core || !core->registry || core->registry->users_of_id[id] == 0) {
    return nullptr;
  }
  for (dapi_core_component *component : core->registry->components) {
    if (component->get_id() == id) {
      return component;
    }
  }
  return nullptr;
}

aud_error_t dapi_core_register_component(dapi_core *core, dapi_component *component) {
  auto *concrete = dynamic_cast<dapi_core_component *>(component);
  if (!core || !core->registry || !concrete || concrete->registered || concrete->core() != core) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  // The lowest free id from the next id upward, then from just above the base (which the
  // demultiplexer owns); the bitmap finds it without visiting the registry.
  const int low = core->base_id + 1;
  // After dapi_core_initialise both bounds are 0, which makes this range empty (1 to 0) and lets
  // registration fail until bounds are set.
  const int high = core->max_id;
  const int start = std::clamp<int>(core->next_id, low, std::max(low, high));
  int id = core->registry->first_free(start, high);
  if (id < 0) {
    id = core->registry->first_free(low, start - 1);
  }
  if (id <= 0 || id > 0xffff) {
    return AUD_ERR_NOMEMORY;
  }
  // The list insertion is the step that can throw, so it comes before the id is taken; a failure
  // leaves the component and the bitmap unchanged.
  try {
    core->registry->components.push_back(concrete);
  } catch (const std::bad_alloc &) {
    return AUD_ERR_NOMEMORY;
  }
  concrete->set_id(static_cast<uint16_t>(id));
  concrete->node = std::prev(core->registry->components.end());
  concrete->registered = true;
  core->registry->add_id(static_cast<uint16_t>(id));
  return AUD_SUCCESS;
}

void dapi_core_deregister_component(dapi_core *core, dapi_component *component) {
  auto *concrete = dynamic_cast<dapi_core_component *>(component);
  if (!core || !core->registry || !concrete || !concrete->registered || concrete->core() != core) {
    return;
  }
  // The stored iterator makes this a direct unlink; the component itself stays alive and is the
  // caller's to delete.
  core->registry->components.erase(concrete->node);
  core->registry->remove_id(concrete->get_id());
  concrete->registered = false;
}

aud_error_t dapi_core_set_current_domain_for_component(dapi_component *component,
                                                       const daved_domain_uuid *domain) {
  auto *concrete = dynamic_cast<dapi_core_component *>(component);
  if (!concrete) {
    return AUD_ERR_INVALIDPARAMETER;
  }
  dapi_core *core = concrete->core();
  if (domain) {
    concrete->flags &= static_cast<uint16_t>(~dapi_component_common::kFollowsActiveDomain);
  } else {
    concrete->flags |= dapi_component_common::kFollowsActiveDomain;
  }
  dapi_active_domain_info info;
  if (domain) {
    // The all-0xff ad-hoc UUID cannot be pinned.
    if (std::memcmp(domain, &k_default_domain_info.domain_uuid, sizeof *domain) == 0) {
      return AUD_ERR_NOTSUPPORTED;
    }
    // A pin names no policy; the component keeps the one it has.
    info = {*domain, DAPI_COMPONENT_PINNED_ACCESS, concrete->get_domain_policy()};
  } else {
    info = dapi_core_internal::active_domain(core);
  }
  // The events below may delete the component; that waits for the end of this bracket.
  begin_dispatch(core);
  concrete->change_domain(info);
  end_dispatch(core);
  return AUD_SUCCESS;
}

void dapi_core_on_active_domain_changed(dapi_core *core) {
  if (!core || !core->registry) {
    return;
  }
  const dapi_active_domain_info info = dapi_core_internal::active_domain(core);
  dapi_component_event event{};
  event.domain_uuid = info.domain_uuid;
  event.access_policy = info.access_policy;
  event.domain_policy = info.domain_policy;
  begin_dispatch(core);
  for (dapi_core_component *component : core->registry->components) {
    if (!(component->flags & dapi_component_common::kFollowsActiveDomain)) {
      continue;
    }
    // A domain change already carries both policies, so the separate policy events are for an
    // unchanged UUID.
    if (component->change_domain(info)) {
      continue;
    }
    if (component->get_domain_policy() != info.domain_policy) {
      component->set_domain_policy(info.domain_policy);
      event.type = DAPI_COMPONENT_EVENT_DOMAIN_POLICY;
      component->deliver(event);
    }
    if (component->get_domain_access_policy() != info.access_policy) {
      component->set_access_policy(info.access_policy);
      event.type = DAPI_COMPONENT_EVENT_ACCESS_POLICY;
      component->deliver(event);
    }
  }
  end_dispatch(core);
}

void dapi_core_on_ddm_connection_state_changed(dapi_core *core) {
  if (!core || !core->registry) {
    return;
  }
  dapi_component_event event{};
  event.type = DAPI_COMPONENT_EVENT_DDM_CONNECTION;
  event.ddm_connection_state = core->callbacks.get_ddm_connection_state
                                   ? core->callbacks.get_ddm_connection_state(core->callbacks.context)
                                   : 0;
  begin_dispatch(core);
  for (dapi_core_component *component : core->registry->components) {
    if (component->get_ddm_connection_state() != event.ddm_connection_state) {
      component->set_ddm_connection_state(event.ddm_connection_state);
      component->deliver(event);
    }
  }
  end_dispatch(core);
}

}  // extern "C"
