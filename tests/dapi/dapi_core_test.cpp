// The component core: id allocation, domain dispatch and deferred deletion.
#include "dapi_core.h"

#include "aud_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

// Fills all the bytes with one value, so two different fills differ everywhere and checking a
// single byte is enough to recognise a domain.
daved_domain_uuid uuid_of(uint8_t fill) {
  daved_domain_uuid u;
  std::memset(&u, fill, sizeof u);
  return u;
}

// A copy of what the event said, so tests can compare it after the dispatch. The component pointer
// serves only as an identity, since the component may be deleted by then.
struct Event {
  const dapi_component *component;
  uint32_t type;
  daved_domain_uuid uuid;
  uint32_t access;
  uint32_t policy;
  uint32_t state;
};

class DapiCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AUD_SUCCESS, aud_env_new(0, &env_));
    callbacks_ = {this, nullptr, nullptr, &DapiCore::active_domain, nullptr, &DapiCore::ddm_state};
    ASSERT_EQ(AUD_SUCCESS, dapi_core_initialise(&core_, env_, &callbacks_));
    // No component can be created before this call. With base 1 the first id handed out is 2, and
    // a count of 0 opens the whole range up to 0x7fff.
    dapi_core_set_component_id_bounds(&core_, 1, 0);
    active_ = {uuid_of(0x11), 7, 1};
  }
  // The components go first, because the core refuses to terminate while one is registered. A test
  // that deletes a component itself has to call forget() for it, or it would be deleted twice
  // here.
  void TearDown() override {
    for (dapi_component *c : components_)
      dapi_component_delete(c);
    EXPECT_EQ(AUD_SUCCESS, dapi_core_terminate(&core_));
    aud_env_delete(env_);
  }

  // Events are switched on or off only after creation. The result is null when no id is left, and
  // a null is not stored.
  dapi_component *make(bool events = true) {
    dapi_component *c = dapi_component_new(&core_, this, &DapiCore::on_event, nullptr);
    if (c) {
      dapi_component_set_events_enable(c, events ? 1 : 0);
      components_.push_back(c);
    }
    return c;
  }
  // Removes the pointer from the cleanup list without deleting the component.
  void forget(dapi_component *c) { std::erase(components_, c); }

  static void active_domain(void *self, dapi_active_domain_info *info) {
    *info = static_cast<DapiCore *>(self)->active_;
  }
  // Like active_domain, this reads the fixture at the moment of the call. A test simulates a
  // change by assigning the member and then notifying the core.
  static uint32_t ddm_state(void *self) { return static_cast<DapiCore *>(self)->state_; }
  static void on_event(dapi_component *c, const dapi_component_event *e) {
    auto *t = static_cast<DapiCore *>(dapi_component_get_context(c));
    // Recorded before the hook below runs, so an event is counted even if the hook deletes the
    // component.
    t->events_.push_back({c, dapi_component_event_get_type(e), dapi_component_event_get_active_domain_uuid(e),
                          dapi_component_event_get_active_access_policy(e),
                          dapi_component_event_get_active_domain_policy(e),
                          dapi_component_event_get_ddm_connection_state(e)});
    if (t->on_event_)
      t->on_event_(c, e);
  }

  aud_env *env_ = nullptr;
  dapi_core core_{};
  dapi_core_callbacks callbacks_{};
  dapi_active_domain_info active_{};
  uint32_t state_ = 1;
  std::vector<dapi_component *> components_;
  std::vector<Event> events_;
  std::function<void(dapi_component *, const dapi_component_event *)> on_event_;
};

TEST_F(DapiCore, EnvironmentLeadsToTheCore) {
  EXPECT_EQ(&core_, aud_env_get_dapi_core(env_));
}

TEST_F(DapiCore, IdBounds) {
  // The highest id is base + count - 1, cut to 0x7fff, and the result is that highest id minus the
  // base: 1 and 10 give 10 and 9. A base above the limit gives 0. The base itself is not handed
  // out, as next_id starts one above it.
  const struct {
    uint16_t base, count;
    int result;
    uint16_t max;
  } cases[] = {{1, 0, 0x7ffe, 0x7fff},
               {1, 10, 9, 10},
               {100, 0x7fff, 0x7fff - 100, 0x7fff},
               {0x7fff, 1, 0, 0x7fff},
               {0x9000, 0, 0, 0x7fff}};
  for (const auto &c : cases) {
    EXPECT_EQ(c.result, dapi_core_set_component_id_bounds(&core_, c.base, c.count))
        << c.base << "/" << c.count;
    EXPECT_EQ(c.max, core_.max_id);
    EXPECT_EQ(uint16_t(c.base + 1), core_.next_id);
  }
}

TEST_F(DapiCore, LowestFreeIdAndReuse) {
  dapi_component *a = make();
  dapi_component *b = make();
  dapi_component *c = make();
  EXPECT_EQ(2, dapi_component_get_id(a));
  EXPECT_EQ(3, dapi_component_get_id(b));
  EXPECT_EQ(4, dapi_component_get_id(c));
  EXPECT_EQ(b, dapi_core_component_with_id(&core_, 3));
  EXPECT_EQ(nullptr, dapi_core_component_with_id(&core_, 1));
  forget(a);
  dapi_component_delete(a);
  EXPECT_EQ(nullptr, dapi_core_component_with_id(&core_, 2));
  // Id 2 was freed and is the lowest one available. After that 3 and 4 are still in use, so the
  // next is 5.
  EXPECT_EQ(2, dapi_component_get_id(make()));
  EXPECT_EQ(5, dapi_component_get_id(make()));
  // The refused termination must leave the core intact, or the one in TearDown could not succeed.
  EXPECT_EQ(AUD_ERR_INVALIDSTATE, dapi_core_terminate(&core_));
  EXPECT_EQ(env_, core_.env);
}

TEST_F(DapiCore, EveryIdUpTo0x7fffThenNoMemory) {
  // The ids run from 2 to 0x7fff, which is 32767 - 1 = 32766 components.
  for (int i = 0; i < 32766; ++i) {
    ASSERT_NE(nullptr, make()) << i;
  }
  EXPECT_EQ(0x7fff, dapi_component_get_id(components_.back()));
  EXPECT_EQ(nullptr, dapi_component_new(&core_, this, nullptr, nullptr));
  dapi_component *middle = components_[1000];
  const uint16_t freed = dapi_component_get_id(middle);
  forget(middle);
  dapi_component_delete(middle);
  // Every other id is taken, so the search has to find the single gap in the middle.
  EXPECT_EQ(freed, dapi_component_get_id(make()));
}

TEST_F(DapiCore, ShiftedIdsStayFindable) {
  dapi_component *a = make();
  // Moves the existing id from 2 to 12. The lookup has to follow, and 2 becomes free for the next
  // component.
  dapi_core_update_component_ids(&core_, 10);
  EXPECT_EQ(12, dapi_component_get_id(a));
  EXPECT_EQ(a, dapi_core_component_with_id(&core_, 12));
  EXPECT_EQ(2, dapi_component_get_id(make()));
}

TEST_F(DapiCore, NewComponentTakesTheActiveDomain) {
  // Set before creation, because a new component takes its domain and connection state from the
  // callbacks without sending an event.
  state_ = 2;
  dapi_component *c = make();
  const daved_domain_uuid u = dapi_component_get_domain_uuid(c);
  EXPECT_EQ(0, std::memcmp(&active_.domain_uuid, &u, 16));
  EXPECT_EQ(7u, dapi_component_get_domain_access_policy(c));
  EXPECT_EQ(1u, dapi_component_get_domain_policy(c));
  EXPECT_EQ(2u, dapi_component_get_ddm_connection_state(c));
  EXPECT_EQ(int32_t{DAPI_ENVIRONMENT_NONE}, dapi_component_get_dapi_environment(c));
  EXPECT_NE(nullptr, dapi_component_get_ddp_component(c));
  EXPECT_EQ(AUD_ERR_NOTCONN, dapi_component_get_domain_address(c, 0, nullptr));
  EXPECT_TRUE(events_.empty());
}

TEST_F(DapiCore, UuidChangeGivesChangingAndChangedOnly) {
  dapi_component *c = make();
  active_ = {uuid_of(0x22), 9, 4};
  // The flag is already cleared when the second event arrives, so a handler can rely on it to tell
  // the two apart.
  on_event_ = [&](dapi_component *comp, const dapi_component_event *e) {
    // Between the two events the component reports the change in progress.
    EXPECT_EQ(e->type == DAPI_COMPONENT_EVENT_DOMAIN_CHANGING, dapi_component_is_domain_changing(comp) == 1);
  };
  dapi_core_on_active_domain_changed(&core_);
  ASSERT_EQ(2u, events_.size());
  // Access and policy change here as well, from 7 to 9 and from 1 to 4, but they get no events of
  // their own. Even the first event carries the new values.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(i, events_[i].type);
    EXPECT_EQ(0, std::memcmp(&events_[i].uuid, &active_.domain_uuid, 16));
    EXPECT_EQ(9u, events_[i].access);
    EXPECT_EQ(4u, events_[i].policy);
  }
  EXPECT_EQ(9u, dapi_component_get_domain_access_policy(c));
  EXPECT_EQ(0, dapi_component_is_domain_changing(c));
}

TEST_F(DapiCore, PolicyAndAccessChangeGivePolicyThenAccess) {
  make();
  active_.domain_policy = 8;
  active_.access_policy = 2;
  dapi_core_on_active_domain_changed(&core_);
  ASSERT_EQ(2u, events_.size());
  EXPECT_EQ(uint32_t{DAPI_COMPONENT_EVENT_DOMAIN_POLICY}, events_[0].type);
  EXPECT_EQ(uint32_t{DAPI_COMPONENT_EVENT_ACCESS_POLICY}, events_[1].type);
  // Both events show both new values, so the fields are updated before the first event goes out.
  for (const Event &e : events_) {
    EXPECT_EQ(0, std::memcmp(&e.uuid, &active_.domain_uuid, 16));
    EXPECT_EQ(8u, e.policy);
    EXPECT_EQ(2u, e.access);
  }
  events_.clear();
  // Notifying again without a change must stay silent, since events follow from differences and
  // not from the call.
  dapi_core_on_active_domain_changed(&core_);
  EXPECT_TRUE(events_.empty());
}

TEST_F(DapiCore, EventsOffStillUpdateTheFields) {
  dapi_component *c = make(false);
  active_ = {uuid_of(0x33), 1, 1};
  dapi_core_on_active_domain_changed(&core_);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(0x33, dapi_component_get_domain_uuid(c).data[0]);
}

TEST_F(DapiCore, PinnedComponentGetsOnlyConnectionEvents) {
  dapi_component *pinned = make();
  const daved_domain_uuid pin = uuid_of(0x44);
  // A pinned component keeps its own domain and no longer follows the active one. The connection
  // state is not part of the domain, so its changes still arrive, once per change.
  ASSERT_EQ(AUD_SUCCESS, dapi_component_set_domain(pinned, &pin));
  ASSERT_EQ(2u, events_.size());  // the pin itself is a domain change
  EXPECT_EQ(uint32_t{DAPI_COMPONENT_PINNED_ACCESS}, events_[1].access);
  events_.clear();

  active_ = {uuid_of(0x55), 1, 2};
  dapi_core_on_active_domain_changed(&core_);
  EXPECT_TRUE(events_.empty());
  state_ = 2;
  dapi_core_on_ddm_connection_state_changed(&core_);
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ(uint32_t{DAPI_COMPONENT_EVENT_DDM_CONNECTION}, events_[0].type);
  EXPECT_EQ(2u, events_[0].state);
  dapi_core_on_ddm_connection_state_changed(&core_);
  EXPECT_EQ(1u, events_.size());

  // Following again takes the active domain.
  events_.clear();
  ASSERT_EQ(AUD_SUCCESS, dapi_component_set_domain(pinned, nullptr));
  EXPECT_EQ(2u, events_.size());
  EXPECT_EQ(0x55, dapi_component_get_domain_uuid(pinned).data[0]);
}

TEST_F(DapiCore, AdHocPinIsRefusedAndStopsFollowing) {
  dapi_component *c = make();
  const daved_domain_uuid adhoc = uuid_of(0xff);
  // The call fails, yet it has an effect: the component stops following the active domain, as the
  // change below shows by sending nothing.
  EXPECT_EQ(AUD_ERR_NOTSUPPORTED, dapi_component_set_domain(c, &adhoc));
  active_ = {uuid_of(0x66), 1, 1};
  dapi_core_on_active_domain_changed(&core_);
  EXPECT_TRUE(events_.empty());
}

TEST_F(DapiCore, SelfDeletionInsideAnEventWaitsForTheDispatch) {
  dapi_component *first = make();
  dapi_component *second = make();
  dapi_component *third = make();
  // The ids are 2, 3 and 4, so the deletion happens in the middle of the list, where freeing at
  // once would pull the component out from under the running dispatch. It has received both of its
  // events by then, which makes 3 x 2 = 6.
  on_event_ = [&](dapi_component *c, const dapi_component_event *e) {
    if (c == second && e->type == DAPI_COMPONENT_EVENT_DOMAIN_CHANGED) {
      forget(second);
      dapi_component_delete(second);
      // Still registered and readable until the dispatch is over.
      EXPECT_EQ(second, dapi_core_component_with_id(&core_, 3));
    }
  };
  active_ = {uuid_of(0x77), 1, 1};
  dapi_core_on_active_domain_changed(&core_);
  // Every other component was visited after the deletion; the deleted one is gone now.
  ASSERT_EQ(6u, events_.size());
  EXPECT_EQ(third, events_[5].component);
  EXPECT_EQ(nullptr, dapi_core_component_with_id(&core_, 3));
  EXPECT_EQ(first, dapi_core_component_with_id(&core_, 2));
  // The id becomes available again only once the deferred deletion has been carried out.
  EXPECT_EQ(3, dapi_component_get_id(make()));
}

TEST_F(DapiCore, DeletionInsideAPinWaitsToo) {
  dapi_component *c = make();
  // The deletion comes during the first of the two events, so the second is not sent. The call
  // still reports success, but c must not be used after it.
  on_event_ = [&](dapi_component *comp, const dapi_component_event *e) {
    if (e->type == DAPI_COMPONENT_EVENT_DOMAIN_CHANGING) {
      forget(comp);
      dapi_component_delete(comp);
    }
  };
  const daved_domain_uuid pin = uuid_of(0x12);
  EXPECT_EQ(AUD_SUCCESS, dapi_component_set_domain(c, &pin));
  // The deleted component gets no further events and is freed afterwards.
  EXPECT_EQ(1u, events_.size());
  EXPECT_EQ(nullptr, dapi_core_component_with_id(&core_, 2));
}

TEST(DapiCoreDefaults, WithoutCallbacks) {
  aud_env *env = nullptr;
  ASSERT_EQ(AUD_SUCCESS, aud_env_new(0, &env));
  dapi_core core{};
  EXPECT_EQ(AUD_ERR_INVALIDPARAMETER, dapi_core_initialise(&core, nullptr, nullptr));
  ASSERT_EQ(AUD_SUCCESS, dapi_core_initialise(&core, env, nullptr));
  // No id range before the bounds are set.
  EXPECT_EQ(nullptr, dapi_component_new(&core, nullptr, nullptr, nullptr));
  dapi_core_set_component_id_bounds(&core, 1, 0);
  dapi_component *c = dapi_component_new(&core, nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, c);
  // Without callbacks the component falls back to fixed defaults: a domain of 0xff bytes, access
  // 5, policy 3 and connection state 0.
  EXPECT_EQ(0xff, dapi_component_get_domain_uuid(c).data[15]);
  EXPECT_EQ(5u, dapi_component_get_domain_access_policy(c));
  EXPECT_EQ(3u, dapi_component_get_domain_policy(c));
  EXPECT_EQ(0u, dapi_component_get_ddm_connection_state(c));
  dapi_component_delete(c);
  EXPECT_EQ(AUD_SUCCESS, dapi_core_terminate(&core));
  // A successful termination clears the environment pointer, unlike the refused one in
  // LowestFreeIdAndReuse. The environment itself still belongs to the caller, who deletes it.
  EXPECT_EQ(nullptr, core.env);
  aud_env_delete(env);
}

}  // namespace
