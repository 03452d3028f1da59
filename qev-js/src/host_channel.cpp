/*
 * Connects script code to the embedding application through a `host` object: `call` sends a named
 * request and returns a promise, `post` sends a one-way message, `on` subscribes to named events,
 * and `available` and `params` describe the sink. Per-VM channel state holds the calls awaiting an
 * answer (keyed by id), the listeners and the events that arrived before anyone listened; it is
 * created the first time any path asks for it. The embedding side answers through settle_host_call
 * and pushes events through deliver_host_event, each running a prepared entry into the VM that
 * settles a promise, calls listeners or buffers the event. Unheard events are flushed by a queued
 * job once `host.on` subscribes to their name. A timer driver reads next_host_call_deadline and
 * calls expire_host_calls to reject calls whose deadline passed.
 */
#include "qev-js/src/host_channel.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "qev-core/src/access/manifest.h"
#include "qev-js/src/events.h"
#include "qev-js/src/host.h"
#include "qev-js/src/protocol_values.h"
#include "qev-js/src/state.h"
#include "winlayer/src/log.h"

namespace qev_js {

namespace {

// Applies to the name argument of call, on and post alike, checked by validate_message_name.
constexpr size_t kMessageNameMax = 256;
// Call and post names must also pass host_function_name_valid, which enforces this tighter limit;
// the error text there spells out the same 128.
constexpr size_t kHostFunctionNameMax = 128;

// Returns null only when the context has no VmState; otherwise the channel state exists after this
// call.
HostChannelState* channel_of(JSContext* ctx) {
  VmState* st = vm_state(ctx);
  if (!st) return nullptr;
  if (!st->host_channel) st->host_channel = std::make_shared<HostChannelState>();
  return st->host_channel.get();
}

// The embedding application's end, as the engine attached it to the host.
std::shared_ptr<HostChannelSink> sink_of(JSContext* ctx) {
  VmState* st = vm_state(ctx);
  return st && st->host ? st->host->host_channel : nullptr;
}

// Chooses between the channel and the previous `host.call`, and gives the result of
// `host.available`.
bool sink_available(JSContext* ctx) {
  auto sink = sink_of(ctx);
  return sink && sink->available();
}

// Granted names are those of `capabilities.host` in the app's manifest.
bool host_function_granted(JSContext* ctx, const std::string& name) {
  // Exact string match against the granted list; a missing host or capabilities means nothing is
  // granted.
  VmState* st = vm_state(ctx);
  if (!st || !st->host || !st->host->capabilities) return false;
  const auto& names = st->host->capabilities->host_functions;
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A plain Error with a `code` (and further named string fields).
JSValue coded_error(JSContext* ctx, const std::string& message, const char* code,
                    std::initializer_list<std::pair<const char*, std::string>> fields = {}) {
  // If building the Error fails, the exception marker is returned unchanged and throw_value passes
  // it through untouched.
  JSValue e = js_new_error(ctx, "Error", message);
  if (JS_IsException(e)) return e;
  JS_SetPropertyStr(ctx, e, "code", JS_NewString(ctx, code));
  for (const auto& [k, v] : fields) JS_SetPropertyStr(ctx, e, k, JS_NewStringLen(ctx, v.data(), v.size()));
  return e;
}

// An exception marker means something is already pending, so it is returned rather than thrown as
// a value.
JSValue throw_value(JSContext* ctx, JSValue e) {
  if (JS_IsException(e)) return e;
  return JS_Throw(ctx, e);
}

// Returns the reason text, or none when the name is acceptable; a 300-byte name gives "a message
// name has at most 256 bytes (this one has 300)".
std::optional<std::string> validate_message_name(const std::string& name) {
  if (name.empty()) return std::string("a message name is not empty");
  if (name.size() > kMessageNameMax)
    return fmt::format("a message name has at most {} bytes (this one has {})", kMessageNameMax, name.size());
  return std::nullopt;
}

// The name argument of call, on and post; none with an exception pending.
std::optional<std::string> read_host_message_name(JSContext* ctx, int argc, JSValueConst* argv, const char* fn) {
  // A missing argument counts as undefined and so fails the string check.
  JSValueConst v = argc > 0 ? argv[0] : JS_UNDEFINED;
  if (!JS_IsString(v)) {
    js_throw_type_error(ctx, fmt::format("{}: the name is a string", fn));
    return std::nullopt;
  }
  auto name = js_value_to_string(ctx, v);
  if (!name) return std::nullopt;
  if (auto bad = validate_message_name(*name)) {
    js_throw_type_error(ctx, fmt::format("{}: {}", fn, *bad));
    return std::nullopt;
  }
  return name;
}

bool host_function_name_valid(const std::string& name) {
  // Single dots are allowed but not a run of two: "ui.open" passes, "a..b" fails, and "a/b" fails
  // in the loop below on '/'.
  if (name.empty() || name.size() > kHostFunctionNameMax || name.find("..") != std::string::npos) return false;
  // Iterating as unsigned char keeps std::isalnum defined for bytes above 127.
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == ':' || c == '-')) return false;
  return true;
}

// Throws (and logs under `js`) when the function name breaks the rules or is not granted.
bool check_host_function_granted(JSContext* ctx, const std::string& name) {
  if (!host_function_name_valid(name)) {
    // The name is quoted as JSON with invalid UTF-8 replaced, so both the log line and the
    // TypeError stay printable whatever bytes the script passed.
    std::string quoted = nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string message =
        "qev/host: invalid function name " + quoted + " (1 to 128 of A-Z a-z 0-9 _ . : -, without `..`)";
    QEV_WARN("js", "{}", message);
    js_throw_type_error(ctx, message);
    return false;
  }
  // A malformed name raises a TypeError; a well-formed but ungranted one raises an Error with code
  // ERR_ACCESS_DENIED and `permission`/`resource` fields.
  if (host_function_granted(ctx, name)) return true;
  std::string message = "qev/host: `" + name + "` is not granted: add it to capabilities.host in qev.json";
  QEV_WARN("js", "{}", message);
  throw_value(ctx, coded_error(ctx, message, "ERR_ACCESS_DENIED", {{"permission", "host"}, {"resource", name}}));
  return false;
}

// Params as JSON: undefined (or missing) is null; none with an exception pending.
std::optional<nlohmann::json> read_params(JSContext* ctx, int argc, JSValueConst* argv) {
  // Params are the second argument; any value other than undefined goes through
  // native_value_from_script, whose failure leaves an exception pending and yields none.
  JSValueConst v = argc > 1 ? argv[1] : JS_UNDEFINED;
  if (JS_IsUndefined(v)) return nlohmann::json(nullptr);
  uint64_t entries = 0;
  return native_value_from_script(ctx, v, 0, entries);
}

// Shortest round-trip text without exponent; NaN, inf and -inf by name.
std::string timeout_text(double x) {
  // Non-finite values are named here, so to_chars only ever sees finite input.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // 400 bytes holds the longest fixed-form double, whether its magnitude is near the maximum (over
  // 300 integer digits) or the smallest subnormal (over 320 decimals).
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The timeout in ms, or none with an exception pending.
std::optional<double> read_timeout(JSContext* ctx, int argc, JSValueConst* argv) {
  // The third argument is an options object; absent, undefined or null options, or a missing
  // `timeout` field, give kHostCallDefaultTimeoutMs.
  if (argc < 3 || JS_IsUndefined(argv[2]) || JS_IsNull(argv[2])) return kHostCallDefaultTimeoutMs;
  // Reading the property can run a getter, which may throw.
  Scoped t(ctx, JS_GetPropertyStr(ctx, argv[2], "timeout"));
  if (t.is_exception()) return std::nullopt;
  if (JS_IsUndefined(t.get())) return kHostCallDefaultTimeoutMs;
  double ms = 0;
  // JS_ToFloat64 coerces, so a `timeout` of "250" becomes 250; a throwing valueOf leaves an
  // exception pending.
  if (JS_ToFloat64(ctx, &ms, t) < 0) return std::nullopt;
  // NaN, infinities and negatives raise a RangeError such as "invalid timeout -5"; zero is
  // accepted and means no deadline.
  if (!std::isfinite(ms) || ms < 0) {
    js_throw_range_error(ctx, "qev/host: invalid timeout " + timeout_text(ms));
    return std::nullopt;
  }
  return ms;
}

std::optional<qev_core::Instant> deadline_after(double timeout_ms) {
  // A zero timeout means the call waits for its answer without a deadline.
  if (timeout_ms == 0) return std::nullopt;
  double secs = timeout_ms / 1000;
  // Seconds at or past 2^64 cannot be held in the unsigned second count, so such a timeout gets no
  // deadline.
  if (secs >= 18446744073709551616.0) return std::nullopt;
  auto d = qev_core::Duration::from_secs_f64(secs);
  auto now = qev_core::clock_instant_now();
  // The nanosecond parts can add up to one extra second: 0.7e9 plus 0.4e9 nanoseconds carries 1.
  uint64_t carry = (uint64_t(now.nanos) + d.nanos) >= 1'000'000'000u ? 1 : 0;
  // If adding the seconds plus the carry would wrap past UINT64_MAX, the call gets no deadline
  // instead of one in the past.
  if (now.secs > UINT64_MAX - d.secs || now.secs + d.secs > UINT64_MAX - carry) return std::nullopt;
  return qev_core::instant_add(now, d);
}

// Argument errors and the quota check throw synchronously, before any promise exists; once the
// promise is made, a missing sink or a failed send rejects it instead.
JSValue host_call(JSContext* ctx, int argc, JSValueConst* argv) {
  auto name = read_host_message_name(ctx, argc, argv, "host.call");
  if (!name || !check_host_function_granted(ctx, *name)) return JS_EXCEPTION;
  auto timeout = read_timeout(ctx, argc, argv);
  if (!timeout) return JS_EXCEPTION;
  auto params = read_params(ctx, argc, argv);
  if (!params) return JS_EXCEPTION;
  HostChannelState* ch = channel_of(ctx);  // after the getters, which may have run anything
  if (!ch) return js_throw_internal_error(ctx, "host channel is not installed");
  // Once kHostPendingCallCap calls await answers, further calls fail with ERR_QEV_QUOTA_EXCEEDED
  // until some settle or expire.
  if (ch->pending.size() >= kHostPendingCallCap)
    return throw_value(ctx, coded_error(ctx,
                                        fmt::format("host.call(\"{}\"): {} calls already wait for the embedding app's answers",
                                                    *name, kHostPendingCallCap),
                                        "ERR_QEV_QUOTA_EXCEEDED"));
  JSValue funcs[2];
  JSValue promise = JS_NewPromiseCapability(ctx, funcs);
  if (JS_IsException(promise)) return promise;
  Value resolve(ctx, funcs[0]), reject(ctx, funcs[1]);
  // Ids start at 1 and grow with every call that gets this far, including ones whose send fails;
  // the embedding app answers by this id through settle_host_call.
  uint64_t id = ++ch->next_call_id;
  // Consumes `err`, so callers pass a fresh value, and returns the already rejected promise.
  auto reject_with = [&](JSValue err) {
    JSValue r = JS_Call(ctx, reject.get(), JS_UNDEFINED, 1, &err);
    JS_FreeValue(ctx, err);
    JS_FreeValue(ctx, r);
    return promise;
  };
  auto sink = sink_of(ctx);
  if (!sink)
    return reject_with(coded_error(ctx, "qev/host: this platform has no host", "ERR_FEATURE_UNAVAILABLE_ON_PLATFORM"));
  // A pending entry is recorded only after the sink accepted the request.
  auto sent = sink->call(id, *name, *params);
  if (!sent.ok()) return reject_with(coded_error(ctx, sent.error(), "ERR_QEV_HOST_ERROR"));
  // The state is looked up again rather than reused from before the sink call; without state the
  // promise is returned with no entry behind it.
  ch = channel_of(ctx);
  if (ch)
    ch->pending[id] = PendingHostCall{*name, deadline_after(*timeout), *timeout, Value::dup(ctx, promise),
                                      std::move(resolve), std::move(reject)};
  return promise;
}

// data[0] is the previous `host.call`. With an available sink, any synchronous exception from
// host_call becomes a rejected promise, so the script always gets a promise; without one, the
// previous function runs with the same arguments.
JSValue host_call_wrapper(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data) {
  if (sink_available(ctx)) {
    JSValue r = host_call(ctx, argc, argv);
    if (!JS_IsException(r)) return r;
    JSValue e = JS_GetException(ctx);
    JSValue funcs[2];
    JSValue promise = JS_NewPromiseCapability(ctx, funcs);
    if (JS_IsException(promise)) {
      JS_FreeValue(ctx, e);
      return promise;
    }
    // funcs[1] is the reject function of the new promise.
    JSValue done = JS_Call(ctx, funcs[1], JS_UNDEFINED, 1, &e);
    JS_FreeValue(ctx, done);
    JS_FreeValue(ctx, e);
    JS_FreeValue(ctx, funcs[0]);
    JS_FreeValue(ctx, funcs[1]);
    return promise;
  }
  return JS_Call(ctx, data[0], JS_UNDEFINED, argc, argv);
}

// data[0] holds the listener id; an id no longer in the list is ignored, so calling the returned
// function twice is harmless.
JSValue listener_unsubscribe(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  uint32_t id = 0;
  JS_ToUint32(ctx, &id, data[0]);
  HostChannelState* ch = channel_of(ctx);
  if (!ch) return JS_UNDEFINED;
  auto it = std::find_if(ch->listeners.begin(), ch->listeners.end(), [&](const auto& l) { return l.id == id; });
  if (it == ch->listeners.end()) return JS_UNDEFINED;
  HostChannelListener gone = std::move(*it);  // released after the list is whole again
  ch->listeners.erase(it);
  return JS_UNDEFINED;
}

JSValue deliver_buffered_host_events(JSContext* ctx, int argc, JSValueConst* argv);

// The listener is added before the buffer is checked; matching buffered events are delivered by a
// queued job, so they never fire before `host.on` returns. Subscribing the same function twice
// adds two entries and two calls per event.
JSValue host_on(JSContext* ctx, int argc, JSValueConst* argv) {
  auto name = read_host_message_name(ctx, argc, argv, "host.on");
  if (!name) return JS_EXCEPTION;
  if (argc < 2 || !JS_IsFunction(ctx, argv[1])) return js_throw_type_error(ctx, "host.on: the listener is not a function");
  HostChannelState* ch = channel_of(ctx);
  if (!ch) return js_throw_internal_error(ctx, "host channel is not installed");
  uint32_t id = ++ch->next_listener_id;
  ch->listeners.push_back({*name, Value::dup(ctx, argv[1]), id});
  bool buffered = std::any_of(ch->buffered.begin(), ch->buffered.end(), [&](const auto& e) { return e.name == *name; });
  if (buffered) {
    Scoped arg(ctx, JS_NewStringLen(ctx, name->data(), name->size()));
    JSValueConst a = arg.get();
    if (JS_IsException(a) || JS_EnqueueJob(ctx, deliver_buffered_host_events, 1, &a) < 0) return JS_EXCEPTION;
  }
  JSValue idv = JS_NewUint32(ctx, id);
  // The unsubscribe function carries the id as its data; a second reference goes to
  // track_disposer.
  JSValue unsub = JS_NewCFunctionData(ctx, listener_unsubscribe, 0, 0, 1, &idv);
  if (JS_IsException(unsub)) return unsub;
  track_disposer(ctx, JS_DupValue(ctx, unsub));
  return unsub;
}

// Calls data[0] then data[1]; if the first throws, the second is not called.
JSValue both_unsubscribe(JSContext* ctx, JSValueConst, int, JSValueConst*, int, JSValue* data) {
  for (int i = 0; i < 2; ++i) {
    JSValue r = JS_Call(ctx, data[i], JS_UNDEFINED, 0, nullptr);
    if (JS_IsException(r)) return r;
    JS_FreeValue(ctx, r);
  }
  return JS_UNDEFINED;
}

// Subscribes with this channel first, then with the previous `host.on`, and returns one function
// that unsubscribes from both in that order.
JSValue host_on_wrapper(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data) {
  Scoped first(ctx, host_on(ctx, argc, argv));
  if (first.is_exception()) return JS_EXCEPTION;
  Scoped second(ctx, JS_Call(ctx, data[0], JS_UNDEFINED, argc, argv));
  if (second.is_exception()) return JS_EXCEPTION;
  JSValue both[2] = {first.get(), second.get()};
  // JS_NewCFunctionData keeps its own references to the data values, so the scoped locals can
  // release theirs.
  JSValue unsub = JS_NewCFunctionData(ctx, both_unsubscribe, 0, 0, 2, both);
  if (JS_IsException(unsub)) return unsub;
  track_disposer(ctx, JS_DupValue(ctx, unsub));
  return unsub;
}

// Name and params are validated even without a sink; with no available sink the message is dropped
// silently, and only then is the grant checked, so an ungranted name throws only when a sink is
// present.
JSValue host_post(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto name = read_host_message_name(ctx, argc, argv, "host.post");
  if (!name) return JS_EXCEPTION;
  auto params = read_params(ctx, argc, argv);
  if (!params) return JS_EXCEPTION;
  auto sink = sink_of(ctx);
  if (!sink || !sink->available()) return JS_UNDEFINED;
  if (!check_host_function_granted(ctx, *name)) return JS_EXCEPTION;
  sink->post(*name, *params);
  return JS_UNDEFINED;
}

JSValue host_available(JSContext* ctx, JSValueConst, int, JSValueConst*) {
  return JS_NewBool(ctx, sink_available(ctx));
}

// Runs as a queued job so that an exception from one listener is reported without stopping the
// others in the same dispatch.
JSValue rethrow_job(JSContext* ctx, int, JSValueConst* argv) { return JS_Throw(ctx, JS_DupValue(ctx, argv[0])); }

// Matching listeners are collected before any is called, so a listener that subscribes or
// unsubscribes during dispatch does not disturb this round's loop.
void dispatch_host_event(JSContext* ctx, const std::string& name, const nlohmann::json& payload) {
  std::vector<Value> fns;
  if (HostChannelState* ch = channel_of(ctx))
    for (const auto& l : ch->listeners)
      if (l.event == name) fns.push_back(l.listener);
  // The payload is converted once and the same value is passed to every listener.
  Scoped arg(ctx, json_to_js_or_undefined(ctx, payload));
  JSValueConst a = arg.get();
  for (const auto& fn : fns) {
    JSValue r = JS_Call(ctx, fn.get(), JS_UNDEFINED, 1, &a);
    if (JS_IsException(r)) {
      Scoped e(ctx, JS_GetException(ctx));
      JSValueConst ev = e.get();
      JS_EnqueueJob(ctx, rethrow_job, 1, &ev);
    }
    JS_FreeValue(ctx, r);
  }
}

bool has_listener(HostChannelState* ch, const std::string& name) {
  return ch && std::any_of(ch->listeners.begin(), ch->listeners.end(), [&](const auto& l) { return l.event == name; });
}

// Queued by host_on. Each round fetches the state again, delivers the oldest buffered event of
// this name and stops once no listener for it remains or none of its events are left; events of
// other names keep their order.
JSValue deliver_buffered_host_events(JSContext* ctx, int, JSValueConst* argv) {
  auto name = js_value_to_string(ctx, argv[0]);
  if (!name) return JS_EXCEPTION;
  for (;;) {
    HostChannelState* ch = channel_of(ctx);
    if (!has_listener(ch, *name)) break;
    auto it = std::find_if(ch->buffered.begin(), ch->buffered.end(), [&](const auto& e) { return e.name == *name; });
    if (it == ch->buffered.end()) break;
    BufferedHostEvent event = std::move(*it);
    ch->buffered.erase(it);
    dispatch_host_event(ctx, event.name, event.payload);
  }
  return JS_UNDEFINED;
}

// An unknown id, such as one already expired or settled, is ignored. The entry is removed before
// any script runs, so a second answer for the same id finds nothing; a string answer rejects with
// ERR_QEV_HOST_ERROR and JSON resolves.
void settle_in(JSContext* ctx, uint64_t id, HostCallAnswer answer) {
  HostChannelState* ch = channel_of(ctx);
  if (!ch) return;
  auto it = ch->pending.find(id);
  if (it == ch->pending.end()) return;
  PendingHostCall call = std::move(it->second);
  ch->pending.erase(it);
  JSValue arg;
  const Value* fn;
  if (auto* message = std::get_if<std::string>(&answer)) {
    arg = coded_error(ctx, *message, "ERR_QEV_HOST_ERROR");
    fn = &call.reject;
  } else {
    arg = json_to_js_or_undefined(ctx, std::get<nlohmann::json>(answer));
    fn = &call.resolve;
  }
  if (JS_IsException(arg)) return;
  JSValue r = JS_Call(ctx, fn->get(), JS_UNDEFINED, 1, &arg);
  JS_FreeValue(ctx, r);
  JS_FreeValue(ctx, arg);
}

}  // namespace

// Takes ownership of `obj` and returns it on success. The previous `call` and `on` are read before
// being replaced so the wrappers can delegate to them; `params` is the sink's value when it is an
// object, otherwise an empty object.
JSValue host_channel_install(JSContext* ctx, JSValue obj) {
  Scoped host(ctx, obj);
  if (!js_define_named_property(ctx, host, "available", JS_NewCFunction(ctx, host_available, "available", 0)))
    return JS_EXCEPTION;
  Scoped prev_call(ctx, JS_GetPropertyStr(ctx, host, "call"));
  Scoped prev_on(ctx, JS_GetPropertyStr(ctx, host, "on"));
  if (prev_call.is_exception() || prev_on.is_exception()) return JS_EXCEPTION;
  JSValue call_data = prev_call.get(), on_data = prev_on.get();
  nlohmann::json params = nlohmann::json::object();
  if (auto sink = sink_of(ctx)) {
    auto p = sink->params();
    if (p.is_object()) params = std::move(p);
  }
  if (!js_define_named_property(ctx, host, "call", JS_NewCFunctionData(ctx, host_call_wrapper, 3, 0, 1, &call_data)) ||
      !js_define_named_property(ctx, host, "on", JS_NewCFunctionData(ctx, host_on_wrapper, 2, 0, 1, &on_data)) ||
      !js_define_named_property(ctx, host, "params", json_to_js_or_undefined(ctx, params)) ||
      !js_define_named_property(ctx, host, "post", JS_NewCFunction(ctx, host_post, "post", 2)))
    return JS_EXCEPTION;
  return host.release();
}

// With a listener for the name the event is dispatched at once; otherwise it is buffered in
// arrival order, and when kHostEventBufferCap events are held the oldest is dropped and logged to
// make room.
EntryTask host_event_entry(ScriptHost& host, std::string name, nlohmann::json payload) {
  return host.prepare_entry(BudgetPhase::CallIntoJs, [name = std::move(name), payload = std::move(payload)](
                                                         JSContext* ctx) mutable {
    HostChannelState* ch = channel_of(ctx);
    if (!ch) return;
    if (has_listener(ch, name)) {
      dispatch_host_event(ctx, name, payload);
      return;
    }
    if (ch->buffered.size() >= kHostEventBufferCap) {
      std::string dropped = std::move(ch->buffered.front().name);
      ch->buffered.pop_front();
      QEV_WARN("js",
               "qev/host: the app did not listen to the embedding app's events; the oldest kept (\"{}\") was dropped",
               dropped);
    }
    ch->buffered.push_back({std::move(name), std::move(payload)});
  });
}

// Wraps settle_in in an entry so the answer is handled inside the VM's budget phase like any other
// call into script.
EntryTask host_answer_entry(ScriptHost& host, uint64_t id, HostCallAnswer answer) {
  return host.prepare_entry(BudgetPhase::CallIntoJs, [id, answer = std::move(answer)](JSContext* ctx) mutable {
    settle_in(ctx, id, std::move(answer));
  });
}

// Prepares the entry and runs it straight away.
void deliver_host_event(ScriptHost& host, const std::string& name, nlohmann::json payload) {
  auto task = host_event_entry(host, name, std::move(payload));
  host.run_prepared(task);
}

void settle_host_call(ScriptHost& host, uint64_t id, HostCallAnswer answer) {
  auto task = host_answer_entry(host, id, std::move(answer));
  host.run_prepared(task);
}

// Returns the earliest deadline among pending calls, or none when there is no context, no channel
// state or no call with a deadline; it reads without entering the VM and without creating state.
std::optional<qev_core::Instant> next_host_call_deadline(ScriptHost& host) {
  if (!host.context()) return std::nullopt;
  VmState* st = vm_state(host.context());
  if (!st || !st->host_channel) return std::nullopt;
  std::optional<qev_core::Instant> next;
  for (const auto& [id, call] : st->host_channel->pending)
    if (call.deadline && (!next || *call.deadline < *next)) next = call.deadline;
  return next;
}

void expire_host_calls(ScriptHost& host, qev_core::Instant now) {
  // Nothing has a deadline, so the VM is not entered at all.
  if (!next_host_call_deadline(host)) return;
  host.enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    // Due calls are collected first because rejecting them runs script, which could change the
    // pending map while it is being iterated.
    std::vector<std::pair<uint64_t, std::string>> due;
    if (HostChannelState* ch = channel_of(ctx))
      for (const auto& [id, call] : ch->pending)
        if (call.deadline && *call.deadline <= now)
          due.emplace_back(id, fmt::format("qev/host: {} timed out after {} ms", call.name,
                                           qev_core::Duration::from_secs_f64(call.timeout_ms / 1000).whole_millis()));
    for (auto& [id, message] : due) {
      HostChannelState* ch = channel_of(ctx);
      if (!ch) return;
      // Each id is looked up again since an earlier rejection may already have removed it.
      auto it = ch->pending.find(id);
      if (it == ch->pending.end()) continue;
      PendingHostCall call = std::move(it->second);
      ch->pending.erase(it);
      JSValue err = coded_error(ctx, message, "ETIMEDOUT");
      if (JS_IsException(err)) continue;
      JSValue r = JS_Call(ctx, call.reject.get(), JS_UNDEFINED, 1, &err);
      JS_FreeValue(ctx, r);
      JS_FreeValue(ctx, err);
    }
  });
}

// Drops every listener and pending call without settling those promises.
void clear_host_channel(JSContext* ctx) {
  VmState* st = vm_state(ctx);
  if (!st || !st->host_channel) return;
  // The lists are moved into locals, so the values they hold are released when this function
  // returns, after the state's own containers are empty.
  auto listeners = std::move(st->host_channel->listeners);
  auto pending = std::move(st->host_channel->pending);
  // Clearing leaves the moved-from containers in a known empty state.
  st->host_channel->listeners.clear();
  st->host_channel->pending.clear();
}

}  // namespace qev_js
