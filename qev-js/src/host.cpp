/*
 * Owns one QuickJS runtime and context, created with a heap allocator that counts every byte
 * against a limit and an interrupt handler that enforces time budgets. Every call into scripts
 * goes through an entry: entries nest through a depth counter, only the outermost opens the time
 * budget, and each entry ends by draining pending jobs, module evaluations and rejections. A stop
 * reason, set by `stop` or by running out of memory, refuses new entries, and teardown happens
 * only once the depth is back to zero. Teardown releases every stored script value before the
 * context and runtime are freed. The file also holds the timer store, the packaged bytecode
 * format, and thin forwarders that hand engine deliveries to the receivers the script runtime
 * installed.
 */
#include "qev-js/src/host.h"
#include "qev-js/src/script_state.h"

#include <malloc.h>
#include <zlib.h>

#include <cstdlib>

#include "qev-js/src/answers.h"
#include "qev-js/src/console.h"
#include "qev-js/src/dom.h"
#include "qev-js/src/env.h"
#include "qev-js/src/theme.h"
#include "qev-js/src/chunks.h"
#include "qev-js/src/host_channel.h"
#include "qev-js/src/pending_calls.h"
#include "qev-js/src/modules.h"
#include "qev-js/src/rejections.h"
#include "qev-js/src/state.h"
#include "qev-js/src/web/blob_url.h"
#include "winlayer/src/log.h"

namespace qev_js {

namespace {

constexpr const char* kTarget = "qev_js::host";

ScriptError error_of(JSContext* ctx, JSValueConst thrown) {
  // The second field records whether the thrown value was `null`.
  return {thrown_value_text(ctx, thrown), JS_IsNull(thrown) != 0};
}

// Saturates instead of wrapping, e.g. SIZE_MAX - 1 plus 5 gives SIZE_MAX, so an oversized request
// still fails the limit test.
size_t add_saturating(size_t a, size_t b) { return a + b < a ? SIZE_MAX : a + b; }

HeapAccount& account(JSMallocState* s) { return *static_cast<HeapAccount*>(s->opaque); }

void* heap_malloc(JSMallocState* s, size_t n) {
  HeapAccount& a = account(s);
  // A limit of 0 means unlimited; a refusal also raises the shared out-of-memory flag that
  // `end_entry` and `describe_error` read.
  if (a.limit != 0 && add_saturating(a.in_use, n) > a.limit) {
    a.out_of_memory->store(true);
    return nullptr;
  }
  void* p = std::malloc(n);
  if (!p) return nullptr;
  // Usage counts the allocator's usable size rather than the requested size, so the account
  // matches what `heap_free` later subtracts for the same block.
  size_t usable = malloc_usable_size(p);
  a.in_use += usable;
  s->malloc_count++;
  s->malloc_size += usable;
  return p;
}

void heap_free(JSMallocState* s, void* p) {
  if (!p) return;
  HeapAccount& a = account(s);
  size_t usable = malloc_usable_size(p);
  a.in_use -= usable;
  s->malloc_count--;
  s->malloc_size -= usable;
  std::free(p);
}

void* heap_realloc(JSMallocState* s, void* p, size_t n) {
  // A null block is a fresh allocation, and a zero size frees it, matching the C realloc cases the
  // engine relies on.
  if (!p) return n == 0 ? nullptr : heap_malloc(s, n);
  if (n == 0) {
    heap_free(s, p);
    return nullptr;
  }
  HeapAccount& a = account(s);
  size_t old = malloc_usable_size(p);
  // Only growth is tested against the limit.
  if (n > old && a.limit != 0 && add_saturating(a.in_use, n - old) > a.limit) {
    a.out_of_memory->store(true);
    return nullptr;
  }
  void* q = std::realloc(p, n);
  if (!q) return nullptr;
  size_t now = malloc_usable_size(q);
  // The account moves by the real change in usable size, which may differ from `n - old`.
  a.in_use = a.in_use - old + now;
  s->malloc_size = s->malloc_size - old + now;
  return q;
}

size_t heap_usable_size(const void* p) { return p ? malloc_usable_size(const_cast<void*>(p)) : 0; }

const JSMallocFunctions kHeapFunctions = {heap_malloc, heap_free, heap_realloc, heap_usable_size};

// Returning non-zero asks the engine to interrupt the running script.
int interrupt_handler(JSRuntime*, void* opaque) {
  auto* c = static_cast<InterruptCells*>(opaque);
  // The external flag interrupts without recording a phase, so `describe_error` gives no budget
  // message for it.
  if (c->flag && c->flag->load()) return 1;
  if (c->deadline && qev_core::system_instant_now() > *c->deadline) {
    // Records which budget ran out so the error can name it.
    c->phase = c->mode;
    return 1;
  }
  return 0;
}

void rejection_hook(JSContext* ctx, JSValueConst promise, JSValueConst reason, JS_BOOL is_handled,
                    void* opaque) {
  // Both values are duplicated so the rejection list holds its own references;
  // `clear_rejection_list` and `drain` release them.
  auto* state = static_cast<HostState*>(opaque);
  track_promise_rejection(state->rejections, ctx, JS_DupValue(ctx, promise), JS_DupValue(ctx, reason),
                          is_handled != 0);
}

// Production builds run no code made from strings, and the built-in prototypes cannot be
// changed under the app's feet (an own property still can be set on an object).
constexpr const char kLockdownPrelude[] = R"JS((() => {
  "use strict";
  const deny = (label) => function () {
    throw new TypeError(label + " is disabled: qev runs no code from strings (development builds allow it)");
  };
  const fnProto = Object.getPrototypeOf(function () {});
  const kinds = [
    [fnProto, "the Function constructor"],
    [Object.getPrototypeOf(async function () {}), "the AsyncFunction constructor"],
    [Object.getPrototypeOf(function* () {}), "the GeneratorFunction constructor"],
    [Object.getPrototypeOf(async function* () {}), "the AsyncGeneratorFunction constructor"],
  ];
  let denyFunction;
  for (const [proto, label] of kinds) {
    const d = deny(label);
    if (proto === fnProto) {
      d.prototype = fnProto;
      denyFunction = d;
    }
    Object.defineProperty(proto, "constructor", { value: d, writable: false, enumerable: false, configurable: false });
  }
  Object.defineProperty(globalThis, "Function", { value: denyFunction, writable: false, configurable: false });
  delete globalThis.eval;
  const names = ["constructor", "toString", "toLocaleString", "valueOf", "hasOwnProperty",
                 "isPrototypeOf", "propertyIsEnumerable", "toJSON"];
  const protos = [Object.prototype, Array.prototype, fnProto, String.prototype, Number.prototype,
                  Boolean.prototype, Symbol.prototype, RegExp.prototype, Promise.prototype, Map.prototype,
                  Set.prototype, WeakMap.prototype, WeakSet.prototype, Date.prototype,
                  Object.getPrototypeOf(Uint8Array.prototype)];
  for (const proto of protos) {
    for (const name of names) {
      const desc = Object.getOwnPropertyDescriptor(proto, name);
      if (!desc || !("value" in desc) || !desc.writable) continue;
      const value = desc.value;
      Object.defineProperty(proto, name, {
        get() { return value; },
        set(v) {
          if (this === proto) throw new TypeError("Cannot assign to read only property '" + name + "'");
          Object.defineProperty(this, name, { value: v, writable: true, enumerable: true, configurable: true });
        },
        enumerable: desc.enumerable,
        configurable: false,
      });
    }
    Object.freeze(proto);
  }
})();
)JS";

}  // namespace

const char* budget_phase_text(BudgetPhase p) {
  return p == BudgetPhase::LoadingBundle ? "loading the bundle" : "a call into JS";
}

// ---- timers ----------------------------------------------------------------------

uint32_t TimerStore::insert(Value callback, Duration delay, bool repeat, Instant now) {
  // Ids wrap from UINT32_MAX back to 1, so 0 is never handed out.
  next_id = next_id == UINT32_MAX ? 1 : next_id + 1;
  // Only repeating timers keep their delay, as the interval to reschedule with.
  timers[next_id] = TimerRecord{std::move(callback), repeat ? std::optional<Duration>(delay) : std::nullopt};
  due.emplace(qev_core::instant_add(now, delay), next_id);
  return next_id;
}

std::optional<Value> TimerStore::pop_due(Instant now) {
  // Queue entries whose timer was cleared no longer find a record and are skipped.
  while (!due.empty() && due.top().first <= now) {
    uint32_t id = due.top().second;
    due.pop();
    auto it = timers.find(id);
    if (it == timers.end()) continue;
    // A one-shot timer's callback is moved out and its record erased, so it fires exactly once.
    if (!it->second.interval) {
      Value cb = std::move(it->second.callback);
      timers.erase(it);
      return cb;
    }
    Duration every = *it->second.interval;
    // Intervals of up to 1 ms are raised to 1 ms; e.g. an interval of 0 is rescheduled at now + 1
    // ms, which is past `now`, so the loop in `fire_timers` cannot keep refiring it.
    if (every.secs == 0 && every.nanos <= 1'000'000) every = Duration{0, 1'000'000};
    // Rescheduling counts from `now` rather than from the missed deadline, so a late timer does
    // not fire several times to catch up.
    due.emplace(qev_core::instant_add(now, every), id);
    return it->second.callback;
  }
  return std::nullopt;
}

std::optional<Instant> TimerStore::next_deadline() {
  while (!due.empty()) {
    // Stale heads are popped so the deadline returned belongs to a live timer; with no timers
    // left, every entry is discarded.
    if (!timers.empty() && timers.count(due.top().second)) return due.top().first;
    due.pop();
  }
  return std::nullopt;
}

void TimerStore::clear() {
  // The callbacks are released when `gone` leaves scope, by which time the store is already empty.
  auto gone = std::move(timers);
  timers.clear();
  due = {};
}

// ---- the packaged bundle -----------------------------------------------------------

std::vector<uint8_t> packaged_bundle_wrap(const uint8_t* serialised, size_t len) {
  // Layout: one version byte, the CRC-32 of the body in four little-endian bytes, then the body;
  // e.g. a checksum of 0x11223344 is stored as 44 33 22 11.
  std::vector<uint8_t> out(5 + len);
  out[0] = kPackagedVersion;
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib's length type is 32-bit: feed long inputs in pieces.
  for (size_t off = 0; off < len;) {
    auto piece = static_cast<uInt>(std::min<size_t>(len - off, 1u << 30));
    crc = crc32(crc, serialised + off, piece);
    off += piece;
  }
  // Stores the low byte first.
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(crc >> (8 * i));
  std::copy(serialised, serialised + len, out.begin() + 5);
  return out;
}

winlayer::Result<std::pair<const uint8_t*, size_t>, std::string> packaged_bundle_unwrap(
    const std::vector<uint8_t>& bytes) {
  // Fewer than five bytes cannot hold the header.
  if (bytes.size() < 5) return winlayer::err(std::string("read after the end of the buffer"));
  if (bytes[0] != kPackagedVersion)
    return winlayer::err("invalid version (" + std::to_string(bytes[0]) +
                         " expected=" + std::to_string(kPackagedVersion) + ")");
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= uint32_t(bytes[1 + i]) << (8 * i);
  const uint8_t* body = bytes.data() + 5;
  size_t len = bytes.size() - 5;
  // A stored checksum of all ones skips the check.
  if (stored != 0xFFFFFFFFu) {
    uLong crc = crc32(0L, Z_NULL, 0);
    for (size_t off = 0; off < len;) {
      auto piece = static_cast<uInt>(std::min<size_t>(len - off, 1u << 30));
      crc = crc32(crc, body + off, piece);
      off += piece;
    }
    if (static_cast<uint32_t>(crc) != stored) return winlayer::err(std::string("checksum error"));
  }
  // The body pointer points into `bytes`, so it is valid only while that vector lives and is
  // unchanged.
  return std::make_pair(body, len);
}

// ---- creation and teardown -----------------------------------------------------------

winlayer::Result<std::unique_ptr<ScriptHost>, std::string> ScriptHost::create(HostOptions options) {
  std::unique_ptr<ScriptHost> host(new ScriptHost);
  const ScriptLimits& limits = options.limits;
  host->heap_.limit = limits.heap_limit;
  // The heap account is the allocator's opaque pointer, so it must be set up before the runtime
  // allocates anything.
  host->rt_ = JS_NewRuntime2(&kHeapFunctions, &host->heap_);
  if (!host->rt_) return winlayer::err(std::string("out of memory: the JS runtime could not be created"));
  install_module_loader(host->rt_);
  JS_SetMaxStackSize(host->rt_, static_cast<size_t>(limits.stack_size));
  // The handler reads `interrupt_`, which `begin_entry` fills with each entry's deadline.
  JS_SetInterruptHandler(host->rt_, interrupt_handler, &host->interrupt_);
  host->ctx_ = JS_NewContext(host->rt_);
  if (!host->ctx_) return winlayer::err(std::string("out of memory: the JS context could not be created"));
  host->scheduler_ = std::make_unique<Scheduler>(host->ctx_);
  host->state_ = std::make_shared<HostState>();
  host->state_->limits = limits;
  host->state_->bytes = std::move(options.bytes);
  host->state_->calls = std::move(options.calls);
  host->state_->launched = options.launched;
  // The tracker receives a raw pointer into `state_`; teardown unhooks it before the state's
  // rejections are cleared.
  JS_SetHostPromiseRejectionTracker(host->rt_, rejection_hook, host->state_.get());

  JSContext* ctx = host->ctx_;
  // The VM state must exist before the globals below are installed.
  vm_state_install(ctx, host->state_, std::move(options.ui_sets), std::move(options.pass_through));
  if (options.base_url) vm_state(ctx)->base_url = *options.base_url;
  // Any early return destroys `host`, whose destructor tears down whatever was already created.
  auto fail = [&](const char* step) {
    ScriptError e = host->take_exception(ctx);
    return winlayer::err(std::string(step) + ": " + e.text);
  };
  if (!install_base_globals(ctx)) return fail("installing the base globals");
  if (!install_lazy_globals(ctx)) return fail("installing the standard globals");
  if (!install_virtual_clock_globals(ctx)) return fail("installing the clock globals");
  if (!script_state_install(ctx)) return fail("installing the script runtime");
  // The environment values and theme tokens receive the engine's updates.
  host->state_->receivers.environment = env_update;
  host->state_->receivers.theme = theme_set_tokens;
  host->state_->receivers.answers = qev_js::deliver_answers;
  // The lockdown runs after every global is installed, so it freezes prototypes that are already
  // fully set up.
  if (options.lockdown) {
    JSValue r = JS_Eval(ctx, kLockdownPrelude, sizeof kLockdownPrelude - 1, "eval_script",
                        JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
    if (JS_IsException(r)) return fail("installing the lockdown");
    JS_FreeValue(ctx, r);
  }
  return host;
}

ScriptHost::~ScriptHost() { teardown(); }

void ScriptHost::teardown() {
  if (!rt_) return;
  if (state_) {
    // Cleared first so that nothing released below can wake or notify the embedder.
    state_->waker = nullptr;
    state_->notifier = nullptr;
  }
  // Pending module evaluations hold promises, which must be freed while the context still exists.
  pending_evaluations_.clear();
  if (state_) {
    state_->timers.clear();
    auto frames = std::move(state_->frame_callbacks);
    state_->frame_callbacks.clear();
    // Callbacks and deliveries may hold script values: they go before the context.
    state_->callbacks.close();
    state_->receivers = {};
    // Taken out of the state before release, so the state is already empty while the entries go.
    auto queue = std::move(state_->context_queue);
    state_->context_queue.clear();
  }
  if (scheduler_) scheduler_->release();
  if (ctx_) vm_state_release(ctx_);
  // Unhooked before the list is cleared and the context freed, so freeing values cannot report
  // into a list that is being dropped.
  JS_SetHostPromiseRejectionTracker(rt_, nullptr, nullptr);
  if (state_) clear_rejection_list(state_->rejections);
  if (ctx_) JS_FreeContext(ctx_);
  ctx_ = nullptr;
  JS_FreeRuntime(rt_);
  rt_ = nullptr;
  // Freeing the runtime should return every counted byte; any remainder is logged, and aborts in
  // builds that define the leak check.
  if (heap_.in_use != 0) {
    QEV_ERROR(kTarget, "the script VM left {} bytes of its heap unreleased", heap_.in_use);
#ifdef QEV_QUICKJS_LEAK_CHECK
    std::abort();
#endif
  }
}

// ---- entries ---------------------------------------------------------------------------

bool ScriptHost::enter_fn(BudgetPhase phase, const std::function<void(JSContext*)>& work) {
  // A stopped host refuses entries; teardown waits while an outer entry is still on the stack.
  if (state_->stop_reason || !ctx_) {
    if (depth_ == 0) teardown();
    return false;
  }
  // Nested entries run at once, inside the outer entry's scheduler task and budget.
  if (depth_ > 0) return enter_held(phase, work);
  bool ran = false;
  // `ran` reports whether the work itself ran, which differs from whether the scheduler ran the
  // task.
  EntryTask task(scheduler_->lock(), [&] {
    ran = enter_held(phase, work);
    return true;
  });
  auto r = scheduler_->run(task);
  if (!r) QEV_ERROR(kTarget, "{}", r.error());
  return ran;
}

EntryTask ScriptHost::prepare_entry(BudgetPhase phase, std::function<void(JSContext*)> work) {
  // The task captures `this`, so it must run before the host is destroyed.
  return EntryTask(scheduler_->lock(), [this, phase, work = std::move(work)] {
    enter_held(phase, work);
    return true;
  });
}

bool ScriptHost::run_prepared(EntryTask& task) {
  if (state_->stop_reason || !ctx_) {
    if (depth_ == 0) teardown();
    return false;
  }
  auto r = scheduler_->run(task);
  if (!r) QEV_ERROR(kTarget, "{}", r.error());
  // Reports only whether the scheduler ran the task, not whether the work was entered.
  return r.ok();
}

bool ScriptHost::enter_held(BudgetPhase phase, const std::function<void(JSContext*)>& work) {
  bool opened = false;
  if (!begin_entry(phase, opened)) return false;
  work(ctx_);
  // Draining inside the same entry runs the jobs the work queued under the same budget.
  drain();
  end_entry(opened);
  return true;
}

bool ScriptHost::begin_entry(BudgetPhase phase, bool& opened) {
  if (state_->stop_reason || !ctx_) {
    if (depth_ == 0) teardown();
    return false;
  }
  depth_ += 1;
  // Only the outermost timed entry opens a budget; nested entries share its deadline.
  if (!timed_) {
    timed_ = true;
    opened = true;
    interrupt_.mode = phase;
    interrupt_.phase.reset();
    const ScriptLimits& l = state_->limits;
    // Budgets run on the real clock: a virtual clock stands still while a script loops.
    interrupt_.deadline = qev_core::instant_add(
        qev_core::system_instant_now(), phase == BudgetPhase::LoadingBundle ? l.load_budget : l.call_budget);
  }
  return true;
}

void ScriptHost::end_entry(bool opened) {
  if (opened) {
    timed_ = false;
    interrupt_.deadline.reset();
  }
  // Reported only while no stop reason exists; `describe_error` then sets one, so the report comes
  // once.
  if (heap_.out_of_memory->load() && !state_->stop_reason) report_uncaught({"out of memory", false});
  // Decremented after the out-of-memory report, so any teardown happens only once the outermost
  // entry is finished.
  depth_ -= 1;
  // Deferred stops take effect here when the outermost entry ends.
  if (depth_ == 0 && state_->stop_reason) teardown();
}

void ScriptHost::drain() {
  for (;;) {
    for (;;) {
      JSContext* job_ctx = nullptr;
      int r = JS_ExecutePendingJob(rt_, &job_ctx);
      // 0 means the job queue is empty; a negative result is a job that threw.
      if (r == 0) break;
      if (r < 0) {
        report_uncaught(take_exception(job_ctx));
        // A stop raised while reporting abandons the rest of the drain.
        if (state_->stop_reason) return;
      }
    }
    if (state_->stop_reason) return;

    auto evaluations = std::move(pending_evaluations_);
    pending_evaluations_.clear();
    for (auto& p : evaluations) {
      int s = JS_QevPromiseState(ctx_, p.get());
      // State 0 keeps waiting for a later drain, state 2 reports its rejection reason, and any
      // other state is dropped.
      if (s == 0) {
        pending_evaluations_.push_back(std::move(p));
      } else if (s == 2) {
        Scoped reason(ctx_, JS_QevPromiseResult(ctx_, p.get()));
        report_uncaught(error_of(ctx_, reason));
      }
    }

    auto rejections = std::move(state_->rejections);
    state_->rejections.clear();
    // With memory exhausted or a stop reason set, collected rejections are dropped unreported.
    if (rejections.empty() || heap_.out_of_memory->load() || state_->stop_reason) return;
    // After reporting, the outer loop repeats, so jobs queued meanwhile also run; it ends only
    // once a pass finds no rejections.
    for (const auto& r : rejections) {
      std::string text = rejection_text(ctx_, r);
      if (rejection_sink_) rejection_sink_->report(text, false);
      else QEV_ERROR("js", "unhandled rejection: {}", text);
    }
  }
}

ScriptError ScriptHost::take_exception(JSContext* ctx) {
  Scoped e(ctx, JS_GetException(ctx));
  return error_of(ctx, e);
}

std::string ScriptHost::describe_error(const ScriptError& error) {
  auto phase = interrupt_.phase;
  // Cleared so that the budget message is attached to one error only.
  interrupt_.phase.reset();
  if (phase) {
    const ScriptLimits& l = state_->limits;
    Duration budget = *phase == BudgetPhase::LoadingBundle ? l.load_budget : l.call_budget;
    // E.g. a call budget of 50 ms gives "a call into JS exceeded its budget of 50 ms" followed by
    // the error's own text.
    return std::string("the script was interrupted: ") + budget_phase_text(*phase) +
           " exceeded its budget of " + std::to_string(budget.whole_millis()) + " ms\n" + error.text;
  }
  if (heap_.out_of_memory->load()) {
    // The limit is shown in whole megabytes, e.g. 67108864 bytes gives 64.
    std::string message = "the script ran out of memory (the JS heap is limited to " +
                          std::to_string(heap_.limit >> 20) +
                          " MB) and was stopped. Keep large data out of JS: load it in pages, or keep it "
                          "on the native side (a server, a native module) and hand JS only what it shows.";
    // Running out of memory stops the host, keeping the first reason if one was already set.
    if (!state_->stop_reason) state_->stop_reason = message;
    return message + "\n" + error.text;
  }
  return error.text;
}

void ScriptHost::report_uncaught(const ScriptError& error) {
  std::string text = describe_error(error);
  if (error_sink_) error_sink_->report(text, error.thrown_null);
  else QEV_ERROR("js", "uncaught exception: {}", text);
}

void ScriptHost::stop(const std::string& message) {
  // The first reason wins; later ones are ignored.
  if (!state_->stop_reason) state_->stop_reason = message;
  if (depth_ == 0) teardown();
}

// ---- configuration -------------------------------------------------------------------

void ScriptHost::set_capabilities(std::shared_ptr<const qev_core::access::Capabilities> policy,
                                  std::shared_ptr<const qev_core::access::Capabilities> second,
                                  std::optional<std::string> text) {
  state_->capabilities = std::move(policy);
  state_->second_capabilities = std::move(second);
  state_->capability_text = std::move(text);
}

void ScriptHost::set_waker(std::function<void()> waker) {
  // After a stop no new waker is installed, keeping teardown's cleared value.
  if (!state_->stop_reason) state_->waker = std::move(waker);
}

void ScriptHost::set_notifier(std::function<void()> notifier) {
  if (!state_->stop_reason) state_->notifier = std::move(notifier);
}

void ScriptHost::set_shared_service(size_t slot, std::shared_ptr<void> service) {
  // Slots outside the fixed table are ignored.
  if (slot < state_->shared_services.size()) state_->shared_services[slot] = std::move(service);
}

void ScriptHost::set_interrupt_flag(std::shared_ptr<std::atomic<bool>> flag) {
  // Ignored once the context is gone.
  if (ctx_) interrupt_.flag = std::move(flag);
}

void ScriptHost::attach_host_channel(std::shared_ptr<HostChannelSink> sink) {
  // The previous sink is released at the end of the call, after the new one is in place.
  auto previous = std::move(state_->host_channel);
  state_->host_channel = std::move(sink);
}

void ScriptHost::set_scheduler_service(std::shared_ptr<void> service) {
  if (scheduler_) scheduler_->set_service(std::move(service));
}

void ScriptHost::update_environment(const qev_core::element::Environment& env) {
  enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    auto receive = state_->receivers.environment;
    // The receiver returns true when a script exception is pending, which is then taken out and
    // reported.
    if (receive && receive(ctx, env)) report_uncaught(take_exception(ctx));
  });
}

void ScriptHost::set_theme_tokens(SharedThemeTokenSet tokens) {
  enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    if (auto receive = state_->receivers.theme) receive(ctx, std::move(tokens));
  });
}

// ---- queues the engine takes ---------------------------------------------------------------

bool CallbackQueue::push(ScriptCallback callback) {
  // A closed queue refuses callbacks, so none can be queued after teardown.
  if (closed) return false;
  entries.push_back(std::move(callback));
  return true;
}

void CallbackQueue::close() {
  closed = true;
  // The entries are released when `gone` leaves scope, after the queue is empty.
  auto gone = std::move(entries);
  entries.clear();
}

namespace {
template <class T>
void move_all(std::vector<T>& from, std::vector<T>& to) {
  auto taken = std::move(from);
  from.clear();
  for (auto& item : taken) to.push_back(std::move(item));
}
}  // namespace

// Order of output: ordinary tree ops, then one Release op per released node, then the late ops.
void ScriptHost::take_tree_ops(std::vector<qev_core::core::TreeOp>& list) {
  move_all(state_->tree_ops, list);
  auto released = std::move(state_->released_nodes);
  state_->released_nodes.clear();
  for (uint32_t id : released) {
    qev_core::core::TreeOp op;
    op.kind = qev_core::core::TreeOpKind::Release;
    op.node = id;
    list.push_back(std::move(op));
  }
  move_all(state_->late_tree_ops, list);
}

void ScriptHost::take_load_requests(std::vector<LoadRequest>& list) {
  move_all(state_->load_requests, list);
  // Chunks that imports are waiting for are load requests as well.
  for (auto& name : take_chunk_requests()) list.push_back({LoadRequest::Chunk, std::move(name)});
}

void ScriptHost::take_http_requests(std::vector<ScriptHttpRequest>& list) {
  // Pending fetch work runs in its own entry first, so the requests it makes are collected in this
  // same call.
  if (scheduler_->live()) {
    const auto& r = state_->receivers;
    if (r.fetch_has_pending && r.fetch_run_pending && r.fetch_has_pending())
      enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
        if (auto run = state_->receivers.fetch_run_pending) run(ctx);
      });
  }
  move_all(state_->http_requests, list);
}

void ScriptHost::take_context_queue(std::vector<ContextQueueEntry>& list) {
  if (scheduler_->live()) move_all(state_->context_queue, list);
}

bool ScriptHost::has_ready_callbacks() const { return scheduler_->live() && state_->callbacks.front_ready(); }

void ScriptHost::run_ready_callbacks() {
  if (state_->stop_reason || !ctx_) {
    // A stopped host drops everything queued instead of running it.
    state_->callbacks.close();
    if (depth_ == 0) teardown();
    return;
  }
  enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    while (state_->callbacks.front_ready() && !state_->stop_reason) {
      ScriptCallback callback = std::move(state_->callbacks.entries.front());
      state_->callbacks.entries.pop_front();
      // An entry without a call is skipped; a call returns a failure only when it has one to
      // report.
      if (!callback.call) continue;
      if (auto failure = callback.call(ctx)) report_uncaught(*failure);
    }
  });
}

// ---- deliveries ----------------------------------------------------------------------------

void ScriptHost::deliver_host_event(const std::string& name, nlohmann::json payload) {
  qev_js::deliver_host_event(*this, name, std::move(payload));
}

void ScriptHost::settle_host_call(uint64_t id, std::variant<nlohmann::json, std::string> answer) {
  qev_js::settle_host_call(*this, id, std::move(answer));
}

void ScriptHost::deliver_engine_event(qev_core::core::QueuedEvent event) {
  if (auto* node = std::get_if<qev_core::core::NodeEvent>(&event)) {
    std::optional<nlohmann::json> payload;
    // A null JSON payload becomes no payload, and the handler receives `null`.
    if (!node->payload.value.is_null()) payload = std::move(node->payload.value);
    return dispatch_element_event(node->node, node->kind, payload);
  }
  enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    if (auto receive = state_->receivers.component_event) receive(ctx, event);
  });
}

void ScriptHost::deliver_http_response(uint32_t id, ScriptHttpResult result) {
  enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    if (auto receive = state_->receivers.http_response) receive(ctx, id, std::move(result));
  });
}

void ScriptHost::deliver_http_data(uint32_t id, std::vector<uint8_t> data, bool end) {
  enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    if (auto receive = state_->receivers.http_data) receive(ctx, id, std::move(data), end);
  });
}

void ScriptHost::deliver_animation_event(uint32_t id, nlohmann::json data) {
  enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    if (auto receive = state_->receivers.animation_event) receive(ctx, id, data);
  });
}

void ScriptHost::deliver_list_event(uint32_t id, nlohmann::json data) {
  enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    if (auto receive = state_->receivers.list_event) receive(ctx, id, data);
  });
}

void ScriptHost::deliver_answers(std::vector<qev_core::core::UiAnswer> answers) {
  // An empty batch makes no entry and so no drain.
  if (answers.empty()) return;
  enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    if (auto receive = state_->receivers.answers) receive(ctx, answers);
  });
}

void ScriptHost::render_list_items(uint32_t list, const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    if (auto receive = state_->receivers.list_items) receive(ctx, list, ranges);
  });
}

void ScriptHost::end_list_pass() {
  // Checked before entering, so a missing receiver costs no entry and no drain.
  if (!state_->receivers.list_pass_end) return;
  enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    if (auto receive = state_->receivers.list_pass_end) receive(ctx);
  });
}

// ---- loading -------------------------------------------------------------------------

winlayer::Result<void, std::string> ScriptHost::evaluate_module(JSValue module) {
  // The module value is consumed by the evaluation.
  JSValue result = JS_EvalFunction(ctx_, module);
  if (JS_IsException(result)) return winlayer::err(describe_error(take_exception(ctx_)));
  // A negative state means the result is no promise, so evaluation is already complete.
  if (JS_QevPromiseState(ctx_, result) < 0) {
    JS_FreeValue(ctx_, result);
    return {};
  }
  Value promise(ctx_, result);
  // Draining first gives the promise a chance to settle before its state is read.
  drain();
  switch (JS_QevPromiseState(ctx_, promise.get())) {
    case 0:
      // Still pending: `drain` keeps checking it and reports a later rejection as uncaught.
      pending_evaluations_.push_back(std::move(promise));
      return {};
    case 2: {
      Scoped reason(ctx_, JS_QevPromiseResult(ctx_, promise.get()));
      return winlayer::err(describe_error(error_of(ctx_, reason)));
    }
    default:
      return {};
  }
}

namespace {
template <class Work>
winlayer::Result<void, std::string> loading_entry(ScriptHost& host, Work&& work) {
  winlayer::Result<void, std::string> out;
  // A refused entry reports the stop reason, or a fixed text when none was recorded.
  if (!host.enter(BudgetPhase::LoadingBundle, [&](JSContext* ctx) { out = work(ctx); }))
    return winlayer::err(host.stop_reason().value_or("the script VM is gone"));
  return out;
}
}  // namespace

winlayer::Result<void, std::string> ScriptHost::load_bundle_source(const std::string& source) {
  return loading_entry(*this, [&](JSContext* ctx) -> winlayer::Result<void, std::string> {
    // Known before its imports resolve, so that they are recorded as its own.
    hot_module_loaded(ctx, "bundle.js", source);
    // Compiled only, so that evaluation happens in `evaluate_module` with its promise handling.
    JSValue m = JS_Eval(ctx, source.c_str(), source.size(), "bundle.js",
                        JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY);
    if (JS_IsException(m)) return winlayer::err(describe_error(take_exception(ctx)));
    HotEvaluating evaluating(ctx, "bundle.js");
    return evaluate_module(m);
  });
}

winlayer::Result<void, std::string> ScriptHost::load_bundle_bytecode(const std::vector<uint8_t>& bytes) {
  return loading_entry(*this, [&](JSContext* ctx) -> winlayer::Result<void, std::string> {
    // The version and checksum are checked before any bytecode is read.
    auto body = packaged_bundle_unwrap(bytes);
    if (!body) return winlayer::err(body.error());
    JSValue m = JS_ReadObject(ctx, body->first, body->second, JS_READ_OBJ_BYTECODE);
    if (JS_IsException(m)) {
      // The reader's refusal is the text, without the error's class and stack.
      Scoped e(ctx, JS_GetException(ctx));
      auto message = JS_IsError(ctx, e.get()) ? js_string_property(ctx, e, "message") : std::nullopt;
      return winlayer::err(describe_error({message ? *message : thrown_value_text(ctx, e), false}));
    }
    // Only a module can be resolved and evaluated below.
    if (JS_VALUE_GET_TAG(m) != JS_TAG_MODULE) {
      JS_FreeValue(ctx, m);
      return winlayer::err(std::string("the packaged bundle holds no module"));
    }
    hot_module_loaded(ctx, "bundle.js", std::nullopt);
    // Imports are resolved before evaluation; a failure frees the module and reports the pending
    // exception.
    if (JS_ResolveModule(ctx, m) < 0) {
      JS_FreeValue(ctx, m);
      return winlayer::err(describe_error(take_exception(ctx)));
    }
    HotEvaluating evaluating(ctx, "bundle.js");
    return evaluate_module(m);
  });
}

winlayer::Result<void, std::string> ScriptHost::eval_script(const std::string& name, const std::string& source) {
  return loading_entry(*this, [&](JSContext* ctx) -> winlayer::Result<void, std::string> {
    // Runs as a global, non-strict script and discards its result.
    JSValue r = JS_Eval(ctx, source.c_str(), source.size(), name.c_str(), JS_EVAL_TYPE_GLOBAL);
    if (JS_IsException(r)) return winlayer::err(describe_error(take_exception(ctx)));
    JS_FreeValue(ctx, r);
    return {};
  });
}

// ---- the engine loop -------------------------------------------------------------------

void ScriptHost::poll_tasks() {
  enter(BudgetPhase::CallIntoJs, [](JSContext* ctx) { poll_pending_calls(ctx); });
}

void ScriptHost::drain_entry() {
  // An entry with no work exists only for the drain that every entry ends with.
  enter(BudgetPhase::CallIntoJs, [](JSContext*) {});
}

std::optional<Instant> ScriptHost::next_deadline() {
  auto timer = state_->timers.next_deadline();
  auto call = next_host_call_deadline(*this);
  if (timer && call) return std::min(*timer, *call);
  // Gives the earlier of the two deadlines, or whichever one exists.
  return timer ? timer : call;
}

void ScriptHost::fire_timers(Instant now) {
  // Host calls past their deadline are settled before any timer callback runs.
  expire_host_calls(*this, now);
  for (;;) {
    if (!ctx_) return;
    auto callback = state_->timers.pop_due(now);
    if (!callback) return;
    if (state_->stop_reason) {
      // After a stop, the due callback is dropped unrun and the remaining timers stay queued until
      // teardown.
      callback->reset();
      if (depth_ == 0) teardown();
      return;
    }
    // Each callback gets its own entry, and so, when called at the outermost level, its own call
    // budget.
    enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
      JSValue r = JS_Call(ctx, callback->get(), JS_UNDEFINED, 0, nullptr);
      callback->reset();
      if (JS_IsException(r)) report_uncaught(take_exception(ctx));
      else JS_FreeValue(ctx, r);
    });
  }
}

bool ScriptHost::frame_callbacks_pending() const { return !state_->frame_callbacks.empty(); }

void ScriptHost::run_frame_callbacks() {
  enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    // Callbacks registered while this batch runs land in a fresh list for the next batch.
    auto callbacks = std::move(state_->frame_callbacks);
    state_->frame_callbacks.clear();
    if (callbacks.empty()) return;
    double now = 0;
    Scoped global(ctx, JS_GetGlobalObject(ctx));
    Scoped perf(ctx, JS_GetPropertyStr(ctx, global, "performance"));
    Scoped fn(ctx, JS_IsObject(perf.get()) ? JS_GetPropertyStr(ctx, perf, "now") : JS_UNDEFINED);
    // All callbacks in one batch receive the same timestamp.
    if (JS_IsFunction(ctx, fn.get())) {
      Scoped r(ctx, JS_Call(ctx, fn, perf, 0, nullptr));
      if (r.is_exception()) report_uncaught(take_exception(ctx));
      else JS_ToFloat64(ctx, &now, r);
    } else {
      // No `performance` in this VM: the monotonic clock in milliseconds.
      Instant t = qev_core::clock_instant_now();
      // E.g. 2 s and 500000000 ns give 2500.0 ms.
      now = double(t.secs) * 1000.0 + double(t.nanos) / 1e6;
    }
    for (auto& [id, cb] : callbacks) {
      JSValue arg = JS_NewFloat64(ctx, now);
      JSValue r = JS_Call(ctx, cb.get(), JS_UNDEFINED, 1, &arg);
      if (JS_IsException(r)) report_uncaught(take_exception(ctx));
      else JS_FreeValue(ctx, r);
      // A stop raised by one callback skips the rest of the batch.
      if (state_->stop_reason) break;
    }
  });
}

std::vector<std::string> ScriptHost::take_chunk_requests() {
  std::vector<std::string> out;
  if (ctx_) qev_js::take_chunk_requests(ctx_, out);
  return out;
}

void ScriptHost::dispatch_element_event(uint32_t node, uint8_t kind, const std::optional<nlohmann::json>& payload) {
  enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    Scoped handler(ctx, dom_event_handler(ctx, node, kind));
    // A node without a function handler receives nothing.
    if (!JS_IsFunction(ctx, handler.get())) return;
    JSValue arg = payload ? json_to_js(ctx, *payload) : JS_NULL;
    if (JS_IsException(arg)) return report_uncaught(take_exception(ctx));
    JSValue r = JS_Call(ctx, handler, JS_UNDEFINED, 1, &arg);
    JS_FreeValue(ctx, arg);
    if (JS_IsException(r)) report_uncaught(take_exception(ctx));
    else JS_FreeValue(ctx, r);
  });
}

std::vector<PlatformRequest> ScriptHost::take_platform_requests() {
  auto out = std::move(state_->platform_requests);
  state_->platform_requests.clear();
  return out;
}

void ScriptHost::deliver_chunk(const std::string& name, std::string source) {
  enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) { chunk_arrived(ctx, name, std::move(source)); });
}

void ScriptHost::fail_chunk(const std::string& name, const std::string& message) {
  enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) { chunk_failed(ctx, name, message); });
}

JSValue QuickJsValueHost::node_object(uint32_t node_id) { return dom_node_object(ctx, node_id); }

winlayer::Result<JSValue, std::string> QuickJsValueHost::new_string(std::string_view text) {
  JSValue v = JS_NewStringLen(ctx, text.data(), text.size());
  if (JS_IsException(v)) {
    // Marks that the engine's exception is still in the context, for the caller to take out.
    exception_pending = true;
    return winlayer::err(std::string("a JS exception was thrown"));
  }
  return v;
}

winlayer::Result<JSValue, std::string> QuickJsValueHost::new_object() {
  JSValue v = JS_NewObject(ctx);
  if (JS_IsException(v)) {
    exception_pending = true;
    return winlayer::err(std::string("a JS exception was thrown"));
  }
  return v;
}

std::optional<web::BlobData> QuickJsValueHost::blob_url_data(std::string_view url) {
  return web::blob_url_lookup(url);
}

void report_task_error(ScriptHost& host, JSContext* ctx, const std::optional<TaskError>& outcome) {
  if (!outcome) return;
  // An outcome without a pending exception is reported from its own text; otherwise the context's
  // exception is taken out and reported.
  if (!outcome->exception_pending) return host.report_uncaught({outcome->text, false});
  host.report_uncaught(host.take_exception(ctx));
}

winlayer::Result<std::unique_ptr<ScriptHost>, std::string> script_host_new(HostOptions options) {
  return ScriptHost::create(std::move(options));
}

}  // namespace qev_js
