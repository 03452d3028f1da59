// The host channel, script side: `host.call`, `host.on`, `host.post` and `host.params`
// toward the embedding application, and the inbound operations the engine loop calls
// with its answers, events and deadlines.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qev-core/src/time.h"
#include "qev-js/src/scheduler.h"
#include "qev-js/src/value.h"
#include "winlayer/src/result.h"

namespace qev_js {

class ScriptHost;

// The embedding application's end of the channel.
class HostChannelSink {
 public:
  virtual ~HostChannelSink() = default;
  virtual bool available() = 0;
  virtual nlohmann::json params() = 0;
  // The answer comes later through `settle_host_call`.
  virtual winlayer::Result<void, std::string> call(uint64_t id, const std::string& name,
                                                   const nlohmann::json& params) = 0;
  virtual void post(const std::string& name, const nlohmann::json& params) = 0;
};

inline constexpr size_t kHostEventBufferCap = 256;
inline constexpr size_t kHostPendingCallCap = 1024;
inline constexpr double kHostCallDefaultTimeoutMs = 30000;

struct HostChannelListener {
  std::string event;
  Value listener;
  uint32_t id = 0;
};

struct BufferedHostEvent {
  std::string name;
  nlohmann::json payload;
};

struct PendingHostCall {
  std::string name;
  std::optional<qev_core::Instant> deadline;
  double timeout_ms = 0;
  Value promise, resolve, reject;
};

struct HostChannelState {
  std::vector<HostChannelListener> listeners;
  std::deque<BufferedHostEvent> buffered;
  std::unordered_map<uint64_t, PendingHostCall> pending;
  uint64_t next_call_id = 0;
  uint32_t next_listener_id = 0;
};

// Adds `available`, `call`, `on`, `params` and `post` to the `host` object; consumes
// `obj` and returns it, or the exception.
JSValue host_channel_install(JSContext* ctx, JSValue obj);

// An answer: the JSON value, or the embedding application's error message.
using HostCallAnswer = std::variant<nlohmann::json, std::string>;

// The two inbound entries, made now and run by the host later. Given up before they run,
// they release what they carry: the event is not delivered, the call is not settled (it
// stays pending until its deadline).
EntryTask host_event_entry(ScriptHost& host, std::string name, nlohmann::json payload);
EntryTask host_answer_entry(ScriptHost& host, uint64_t id, HostCallAnswer answer);

void deliver_host_event(ScriptHost& host, const std::string& name, nlohmann::json payload);
void settle_host_call(ScriptHost& host, uint64_t id, HostCallAnswer answer);
std::optional<qev_core::Instant> next_host_call_deadline(ScriptHost& host);
void expire_host_calls(ScriptHost& host, qev_core::Instant now);
// At teardown: listeners and pending calls are released without settling.
void clear_host_channel(JSContext* ctx);

}  // namespace qev_js
