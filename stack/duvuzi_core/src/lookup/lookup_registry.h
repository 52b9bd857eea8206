// The registry shared by device and SDP lookups; Traits names the opcodes,
// the bodies and the record type of one kind.
#ifndef DUVUZI_CORE_LOOKUP_REGISTRY_H
#define DUVUZI_CORE_LOOKUP_REGISTRY_H

#include "dapi_domain_lookup.h"

#include "aud_time.h"

#include <list>
#include <memory>
#include <new>

namespace duvuzi_lookup {

// A register request that meets a full send queue is retried this often, 10 ms apart,
// so the stepping thread never waits without end.
constexpr int kRegisterAttempts = 3;
constexpr int32_t kRetryMicroseconds = 10000;

// Status values of the messages: process_message compares a register response with kStatusOk and
// picks one of the four for its replies.
constexpr uint16_t kStatusOk = 0;
constexpr uint16_t kStatusFault = 1;
constexpr uint16_t kStatusNotSupported = 2;
constexpr uint16_t kStatusInvalidData = 5;

// Matches incoming messages to the lookups it holds: updates by lookup id, refused registers by
// request id. Nothing here locks, so calls must not overlap across threads. Callbacks may call
// back in, even to destroy the registry; this works because a lookup leaves the list before it is
// closed and Busy delays the delete.
template <class Traits>
class Registry {
 public:
  using Query = typename Traits::Query;
  using Record = typename Traits::Record;
  using RecordFn = typename Traits::RecordFn;
  using ClosedFn = typename Traits::ClosedFn;

  Registry(aud_env *env, dapi_component *component) : env_(env), component_(component) {}

  // Virtual because destroy and Busy delete through a Registry pointer, while the object is of a
  // derived type such as dapi_domain_lookup.
  virtual ~Registry() = default;
  Registry(const Registry &) = delete;
  Registry &operator=(const Registry &) = delete;

  aud_env *env() const { return env_; }

  // Deletes at once, or once the callback in progress returns.
  static void destroy(Registry *registry) {
    // The deregisters go out now even if the delete has to wait, because the component they are
    // sent through may be gone by then.
    registry->forget_all();
    if (registry->busy_ > 0) {
      registry->delete_pending_ = true;
      return;
    }
    delete registry;
  }

  // Runs no closed callbacks. A failed send does not stop the loop, and that lookup is dropped all
  // the same; of several errors the last is returned.
  aud_error_t forget_all() {
    aud_error_t last = AUD_SUCCESS;
    while (!lookups_.empty()) {
      std::unique_ptr<Lookup> lookup = std::move(lookups_.front());
      lookups_.pop_front();
      const aud_error_t result = send_deregister(lookup->id);
      if (result != AUD_SUCCESS) {
        last = result;
      }
    }
    return last;
  }

  aud_error_t register_lookup(void *context, RecordFn on_record, ClosedFn on_closed, Query *query) {
    if (!query) {
      return AUD_ERR_INVALIDPARAMETER;
    }
    auto lookup = std::unique_ptr<Lookup>(new (std::nothrow) Lookup{});
    if (!lookup) {
      return AUD_ERR_NOMEMORY;
    }
    // The component id fills the upper half and a counter the lower: component 3 gets 0x00030000,
    // then 0x00030001. A failed registration uses up its number too.
    lookup->id = (uint32_t{dapi_component_get_id(component_)} << 16) | lookup_counter_++;
    lookup->context = context;
    lookup->on_record = on_record;
    lookup->on_closed = on_closed;
    query->lookup_id = lookup->id;
    uint16_t request_id = 0;
    aud_error_t result = AUD_ERR_TIMEDOUT;
    // The initial AUD_ERR_TIMEDOUT gets the loop started, and any other result ends it. Three
    // timeouts mean two pauses, 20 ms on top of the sends. Each attempt builds a new packet with a
    // new request id, and only the last id is kept for matching.
    for (int attempt = 0; attempt < kRegisterAttempts && result == AUD_ERR_TIMEDOUT; ++attempt) {
      if (attempt > 0) {
        const aud_utime_t pause{0, kRetryMicroseconds};
        aud_usleep(&pause);
      }
      request_id = next_request_id();
      result = send_request(Traits::kRegisterOpcode, request_id,
                            [&](ddp_message_write_info *m) { return Traits::write_register(m, query); });
    }
    if (result != AUD_SUCCESS) {
      return result;
    }
    lookup->request_id = request_id;
    try {
      lookups_.push_back(std::move(lookup));
    } catch (const std::bad_alloc &) {
      // The register request is already out, so the other side is told to drop a lookup that could
      // not be stored here.
      send_deregister(query->lookup_id);
      return AUD_ERR_NOMEMORY;
    }
    return AUD_SUCCESS;
  }

  aud_error_t deregister_lookup(uint32_t lookup_id) {
    // Taken off the list before the callback runs, so a callback that deregisters the same id gets
    // AUD_ERR_NOTFOUND instead of a second close.
    std::unique_ptr<Lookup> lookup = take([&](const Lookup &l) { return l.id == lookup_id; });
    if (!lookup) {
      return AUD_ERR_NOTFOUND;
    }
    const aud_error_t result = send_deregister(lookup_id);
    // Leaving this scope may delete the registry; result and lookup are locals, so both outlast
    // it.
    Busy busy(this);
    close(*lookup, DAPI_DOMAIN_LOOKUP_CLOSED_DEREGISTERED, lookup->last_status);
    return result;
  }

  aud_error_t send_deregister(uint32_t lookup_id) {
    return send_request(Traits::kDeregisterOpcode, next_request_id(), [&](ddp_message_write_info *m) {
      return ddp_domain_lookup_query_deregister_payload_write(m, lookup_id);
    });
  }

  aud_error_t process_message(const dapi_ddp_component__on_recv_msg *received) {
    if (!received || !received->packet) {
      return AUD_ERR_INVALIDPARAMETER;
    }
    dpp_domain_packet_read_routing_headers headers;
    aud_error_t result = ddp_domain_packet_read_routing_headers(received->packet, &headers);
    if (result != AUD_SUCCESS) {
      return result;
    }
    const ddp_message_read_info *message = &received->message;
    uint16_t request_id = 0, status = 0;
    result = ddp_message_read_request_id(message, &request_id);
    if (result == AUD_SUCCESS) {
      result = ddp_message_read_status(message, &status);
    }
    if (result != AUD_SUCCESS) {
      return result;
    }
    Busy busy(this);
    if (headers.direction == DDP_DIRECTION_RESPONSE) {
      // Responses to other requests, such as a deregister, need no action.
      if (message->opcode != Traits::kRegisterOpcode) {
        return AUD_SUCCESS;
      }
      if (status != kStatusOk) {
        std::unique_ptr<Lookup> lookup = take([&](const Lookup &l) { return l.request_id == request_id; });
        if (!lookup) {
          return AUD_ERR_NOTFOUND;
        }
        lookup->last_status = status;
        close(*lookup, DAPI_DOMAIN_LOOKUP_CLOSED_FAILED, status);
        return AUD_SUCCESS;
      }
      // A successful register response is read as an update, so it can already deliver a record or
      // even finish the lookup.
      ddp_domain_lookup_update update;
      result = Traits::read_update(message, &update);
      if (result != AUD_SUCCESS) {
        return result;
      }
      return apply_update(message, update);
    }
    if (headers.direction != DDP_DIRECTION_REQUEST) {
      return AUD_ERR_INVALIDDATA;
    }
    // Stays in force for a request with any opcode other than kUpdateOpcode.
    uint16_t reply_status = kStatusNotSupported;
    if (message->opcode == Traits::kUpdateOpcode) {
      ddp_domain_lookup_update update;
      result = Traits::read_update(message, &update);
      if (result == AUD_ERR_INVALIDDATA || result == AUD_ERR_NOTFOUND) {
        reply_status = kStatusInvalidData;
      } else if (result != AUD_SUCCESS) {
        reply_status = kStatusFault;
      } else {
        result = apply_update(message, update);
        // An update for an unknown lookup id ends here too: apply_update gives AUD_ERR_NOTFOUND
        // and the reply says kStatusInvalidData.
        reply_status = result == AUD_SUCCESS ? kStatusOk : kStatusInvalidData;
      }
      // A callback deleted the registry, and perhaps its component with it.
      if (delete_pending_) {
        return result;
      }
    }
    // The caller gets the result of the reply, so a bad update that was answered properly still
    // returns success.
    return reply(received, reply_status);
  }

 private:
  struct Lookup {
    uint32_t id = 0;
    void *context = nullptr;
    RecordFn on_record = nullptr;
    ClosedFn on_closed = nullptr;
    // Set only just before a DAPI_DOMAIN_LOOKUP_CLOSED_FAILED close, so the other close reasons
    // pass 0.
    uint16_t last_status = 0;
    uint16_t request_id = 0;
  };

  // Holds off the registry's own deletion while callbacks run.
  class Busy {
   public:
    explicit Busy(Registry *r) : r_(r) { ++r_->busy_; }
    ~Busy() {
      // Scopes nest: if process_message runs a callback that calls deregister_lookup, busy_ is 2,
      // and a destroy from the closed callback only sets the flag. The inner scope leaves 1, and
      // the outer one reaches 0 and deletes. Nothing may touch the registry after that.
      if (--r_->busy_ == 0 && r_->delete_pending_) {
        delete r_;
      }
    }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;

   private:
    Registry *r_;
  };

  // Gives 1, 2 and so on up to 65535, then 1 again. The counter is 0 at first use and after the
  // wrap, and 0 itself is never handed out.
  uint16_t next_request_id() {
    if (request_counter_ == 0) {
      request_counter_ = 2;
      return 1;
    }
    return request_counter_++;
  }

  // Each step runs only if the one before succeeded, and the first error is returned. write is
  // called before this returns, so lambdas may capture the caller's locals by reference.
  template <class Write>
  aud_error_t send_request(uint16_t opcode, uint16_t request_id, Write write) {
    dapi_ddp_component *endpoint = dapi_component_get_ddp_component(component_);
    ddp_packet_write_info packet;
    ddp_message_write_info message;
    aud_error_t result = dapi_ddp_component__init_packet_to_ddm(endpoint, &packet);
    if (result == AUD_SUCCESS) {
      result = ddp_packet_allocate_request_head(&packet, &message, opcode, request_id);
    }
    if (result == AUD_SUCCESS) {
      result = write(&message);
    }
    if (result == AUD_SUCCESS) {
      result = dapi_ddp_component__send_packet(endpoint, &packet);
    }
    return result;
  }

  aud_error_t reply(const dapi_ddp_component__on_recv_msg *received, uint16_t status) {
    uint16_t request_id = 0;
    // The result is not checked because process_message has already read this field from the same
    // message.
    ddp_message_read_request_id(&received->message, &request_id);
    ddp_packet_write_info packet;
    ddp_message_write_info message;
    aud_error_t result = dapi_ddp_component__on_recv_msg_init_response_packet(received, &packet);
    if (result == AUD_SUCCESS) {
      result = ddp_packet_allocate_response_head(&packet, &message, received->message.opcode, request_id);
    }
    if (result != AUD_SUCCESS) {
      return result;
    }
    // High byte first: kStatusInvalidData goes out as 0x00, 0x05.
    message.subheader[2] = static_cast<uint8_t>(status >> 8);
    message.subheader[3] = static_cast<uint8_t>(status);
    return dapi_ddp_component__send_packet(dapi_component_get_ddp_component(component_), &packet);
  }

  // Delivers the update's record and closes the lookup on its last update.
  aud_error_t apply_update(const ddp_message_read_info *message, const ddp_domain_lookup_update &update) {
    Lookup *lookup = find([&](const Lookup &l) { return l.id == update.lookup_id; });
    if (!lookup) {
      return AUD_ERR_NOTFOUND;
    }
    aud_error_t result = AUD_SUCCESS;
    if (update.record_present) {
      Record record;
      // An unreadable record skips the callback but not the close below, and its error is
      // returned.
      result = Traits::read_record(message, update.record_ref, &record);
      if (result == AUD_SUCCESS && lookup->on_record) {
        // The record lives in this stack frame, so the callback must copy what it keeps. The
        // callback may also free the lookup, so the pointer is not used after this call and the
        // code below searches by id again.
        lookup->on_record(lookup->context, &record);
      }
    }
    if (update.last && !delete_pending_) {
      // The record callback may have closed the lookup already.
      std::unique_ptr<Lookup> ending = take([&](const Lookup &l) { return l.id == update.lookup_id; });
      if (ending) {
        close(*ending, DAPI_DOMAIN_LOOKUP_CLOSED_FINISHED, ending->last_status);
      }
    }
    return result;
  }

  // The closed callback is the lookup's last call; the caller frees it right after.
  static void close(const Lookup &lookup, uint32_t reason, uint16_t status) {
    if (lookup.on_closed) {
      lookup.on_closed(lookup.context, reason, status);
    }
  }

  // The list keeps ownership; the pointer is good only until the lookup is taken out.
  template <class Match>
  Lookup *find(Match match) {
    for (auto &lookup : lookups_) {
      if (match(*lookup)) {
        return lookup.get();
      }
    }
    return nullptr;
  }

  template <class Match>
  std::unique_ptr<Lookup> take(Match match) {
    for (auto it = lookups_.begin(); it != lookups_.end(); ++it) {
      if (match(**it)) {
        // Moved out first, because erase would otherwise free the lookup with its node.
        std::unique_ptr<Lookup> lookup = std::move(*it);
        lookups_.erase(it);
        return lookup;
      }
    }
    return nullptr;
  }

  aud_env *env_;
  // Not owned, but needed for each send, so it must still exist when destroy is called.
  dapi_component *component_;
  uint16_t request_counter_ = 0;
  uint16_t lookup_counter_ = 0;
  std::list<std::unique_ptr<Lookup>> lookups_;
  int busy_ = 0;
  bool delete_pending_ = false;
};

}  // namespace duvuzi_lookup

#endif
