// The script VM host: the one QuickJS virtual machine of an app and the only door through
// which the engine thread runs script code. Every call into scripts is one guarded entry
// under a time budget, followed by the drain of the pending script jobs.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <deque>
#include <queue>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qev-core/src/core/tree.h"
#include "qev-core/src/element/ui_set.h"
#include "qev-core/src/element/ambient.h"
#include "qev-core/src/time.h"
#include "qev-js/src/scheduler.h"
#include "qev-js/src/value.h"
#include "qev-js/src/web/blob.h"
#include "winlayer/src/result.h"

namespace qev_core::access {
struct Capabilities;
}

namespace qev_core::core {
struct ThemeTokenSet;  // the theme tokens that scripts read
}

namespace qev_core::runtime {
class CallQueue;
}

namespace qev_js {

class HostChannelSink;
using SharedThemeTokenSet = std::shared_ptr<const qev_core::core::ThemeTokenSet>;
using qev_core::Duration;
using qev_core::Instant;

// Limits that the script host enforces. A heap limit of 0 sets no bound.
struct ScriptLimits {
  uint64_t heap_limit = 268'435'456;
  uint64_t stack_size = 4'194'304;
  uint64_t count_limit_1 = 8'000'000;  // the change limit of one turn
  uint64_t count_limit_2 = 1'000'000;  // the canvas recorded-value limit
  uint64_t node_limit = 200'000;
  Duration load_budget{10, 0};
  Duration call_budget{2, 0};
};

enum class BudgetPhase : uint8_t { LoadingBundle = 0, CallIntoJs = 1 };
const char* budget_phase_text(BudgetPhase p);

// An error of the script side: its text, and whether the value the script threw was null.
struct ScriptError {
  std::string text;
  bool thrown_null = false;
};

// Where uncaught errors and unhandled rejections go; the engine decides what to show.
class ErrorSink {
 public:
  virtual ~ErrorSink() = default;
  virtual void report(const std::string& text, bool thrown_null) = 0;
};

// A sink made of a callable.
class CallbackSink : public ErrorSink {
 public:
  explicit CallbackSink(std::function<void(const std::string&, bool)> fn) : fn_(std::move(fn)) {}
  void report(const std::string& text, bool thrown_null) override {
    if (fn_) fn_(text, thrown_null);
  }

 private:
  std::function<void(const std::string&, bool)> fn_;
};

// What the engine hands to `script_host_new`; released when creation returns.
struct HostOptions {
  std::vector<qev_core::element::UiSet> ui_sets;
  std::optional<std::vector<uint8_t>> bytes;  // the app's extra bytes, an own copy
  std::optional<std::string> base_url;
  ScriptLimits limits;
  std::shared_ptr<qev_core::runtime::CallQueue> calls;  // the engine's queue of native calls
  uint8_t launched = 1;  // the app description's launch byte (1 for a bundle the launcher read)
  bool lockdown = false;   // production builds: no code from strings
  std::any pass_through;   // kept for the script DOM
};
// The engine's name for the same record.
using ScriptHostOptions = HostOptions;

struct PendingRejection {
  Value promise;
  Value reason;
  const void* key = nullptr;  // identity of the promise object
};

struct TimerRecord {
  Value callback;
  std::optional<Duration> interval;
};

struct TimerStore {
  std::map<uint32_t, TimerRecord> timers;
  using Due = std::pair<Instant, uint32_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
  uint32_t next_id = 0;

  // Inserts a timer due at now + delay; returns its id (the previous id plus one, skipping 0).
  uint32_t insert(Value callback, Duration delay, bool repeat, Instant now);
  // The callback of the next timer due at `now`, re-arming a repeating one.
  std::optional<Value> pop_due(Instant now);
  std::optional<Instant> next_deadline();
  void clear();
};

// A request to the platform queued for the engine (the default back action).
struct PlatformRequest {
  uint32_t node = 0;
  enum Kind { Back } kind = Back;
};

// An outgoing request of the script fetch layer, handed to the engine.
struct ScriptHttpRequest {
  uint32_t id = 0;
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::vector<uint8_t>> body;
};

// The head of an answer to a script request.
struct ScriptHttpResponse {
  uint16_t status = 0;
  std::string status_text;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  bool redirected = false;
};
// The head, or why the request failed.
using ScriptHttpResult = std::variant<ScriptHttpResponse, std::string>;

// A chunk or font that scripts asked the engine to load.
struct LoadRequest {
  enum Kind : uint8_t { Chunk = 0, Font = 1 } kind = Chunk;
  std::string name;
};

// A native-to-script callback waiting in the VM's queue. `ready` may be set from any thread;
// `call` runs it in the context and gives its failure, if any.
struct ScriptCallback {
  std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
  std::function<std::optional<ScriptError>(JSContext*)> call;
};

// The callbacks in the order queued; closed when the VM stops, after which nothing is kept.
struct CallbackQueue {
  std::deque<ScriptCallback> entries;
  bool closed = false;
  // False (and the callback released) once the queue is closed.
  bool push(ScriptCallback callback);
  bool front_ready() const { return !entries.empty() && entries.front().ready->load(); }
  void close();
};

// The app's development folders (absolute, canonical, existing), read by the script DOM.
struct AppTexts {
  std::optional<std::string> dev_app_folder;
  std::optional<std::string> home_folder;
};

// The measured extent of a text at a size.
struct TextExtent {
  double width = 0;
  double height = 0;
};
using MeasureText = std::function<TextExtent(const std::string& text, double size)>;

// Work that the script side hands to the engine thread, run there outside the script context.
using ContextQueueEntry = std::function<void()>;

// The receivers of the engine's deliveries, registered by the script-side services when they
// are installed. A delivery that finds no receiver is released unread.
struct DeliveryReceivers {
  // True when the update ended with a script exception pending.
  std::function<bool(JSContext*, const qev_core::element::Environment&)> environment;
  std::function<void(JSContext*, SharedThemeTokenSet)> theme;
  // The component bridge: engine events that are not node events.
  std::function<void(JSContext*, qev_core::core::QueuedEvent&)> component_event;
  std::function<void(JSContext*, uint32_t, const nlohmann::json&)> animation_event;
  std::function<void(JSContext*, uint32_t, const nlohmann::json&)> list_event;
  // The rows of a virtual list to render, as index ranges, and the end of a list pass.
  std::function<void(JSContext*, uint32_t, const std::vector<std::pair<uint32_t, uint32_t>>&)> list_items;
  std::function<void(JSContext*)> list_pass_end;
  // The UI thread's replies that no tree request claimed.
  std::function<void(JSContext*, const std::vector<qev_core::core::UiAnswer>&)> answers;
  // The fetch layer: its answers, and the work it keeps until the engine takes requests.
  std::function<void(JSContext*, uint32_t, ScriptHttpResult)> http_response;
  std::function<void(JSContext*, uint32_t, std::vector<uint8_t>, bool)> http_data;
  std::function<bool()> fetch_has_pending;
  std::function<void(JSContext*)> fetch_run_pending;
};

// The VM's shared host record: held by the host and the VM state.
struct HostState {
  // The tree operations scripts produced, the node ids they let go of, and a second list
  // of operations that follows the releases.
  std::vector<qev_core::core::TreeOp> tree_ops;
  std::vector<uint32_t> released_nodes;
  std::vector<qev_core::core::TreeOp> late_tree_ops;
  std::vector<ScriptHttpRequest> http_requests;
  std::vector<LoadRequest> load_requests;
  std::vector<ContextQueueEntry> context_queue;
  CallbackQueue callbacks;
  DeliveryReceivers receivers;
  std::shared_ptr<HostChannelSink> host_channel;
  std::vector<PlatformRequest> platform_requests;
  std::vector<std::pair<uint32_t, Value>> frame_callbacks;
  uint32_t next_frame_id = 0;
  std::optional<std::string> stop_reason;
  std::vector<PendingRejection> rejections;
  TimerStore timers;
  std::function<void()> notifier;
  std::function<void()> waker;
  std::shared_ptr<const qev_core::access::Capabilities> capabilities;
  std::shared_ptr<const qev_core::access::Capabilities> second_capabilities;
  std::optional<std::string> capability_text;
  std::vector<std::function<void()>> release_hooks;
  // Stored for the script-side services that read them; the host only keeps and releases.
  std::array<std::shared_ptr<void>, 5> shared_services;
  AppTexts app_texts;
  MeasureText measure_text;  // read by the script canvas
  ScriptLimits limits;
  // From the options.
  std::optional<std::vector<uint8_t>> bytes;
  std::shared_ptr<qev_core::runtime::CallQueue> calls;
  uint8_t launched = 1;
};

// Counts the bytes the VM's heap uses and refuses growth past the limit.
struct HeapAccount {
  uint64_t limit = 0;
  size_t in_use = 0;
  std::shared_ptr<std::atomic<bool>> out_of_memory = std::make_shared<std::atomic<bool>>(false);
};

// Cells read by the interrupt handler.
struct InterruptCells {
  std::optional<Instant> deadline;
  std::optional<BudgetPhase> phase;
  BudgetPhase mode = BudgetPhase::CallIntoJs;
  std::shared_ptr<std::atomic<bool>> flag;
};

class ScriptHost {
 public:
  ~ScriptHost();
  ScriptHost(const ScriptHost&) = delete;
  ScriptHost& operator=(const ScriptHost&) = delete;

  static winlayer::Result<std::unique_ptr<ScriptHost>, std::string> create(HostOptions options);

  // Configuration.
  void set_capabilities(std::shared_ptr<const qev_core::access::Capabilities> policy,
                        std::shared_ptr<const qev_core::access::Capabilities> second,
                        std::optional<std::string> text);
  void set_error_sink(std::unique_ptr<ErrorSink> sink) { error_sink_ = std::move(sink); }
  void set_rejection_sink(std::unique_ptr<ErrorSink> sink) { rejection_sink_ = std::move(sink); }
  void set_waker(std::function<void()> waker);
  void set_notifier(std::function<void()> notifier);
  void set_interrupt_flag(std::shared_ptr<std::atomic<bool>> flag);
  void set_shared_service(size_t slot, std::shared_ptr<void> service);
  void set_app_texts(AppTexts texts) { state_->app_texts = std::move(texts); }
  void set_boxed_service(MeasureText service) { state_->measure_text = std::move(service); }
  // The embedding application's end of the host channel, read by `host` of "qev/host".
  void attach_host_channel(std::shared_ptr<HostChannelSink> sink);
  void set_scheduler_service(std::shared_ptr<void> service);
  // Entries: the environment and theme receivers of the script side get the new values.
  void update_environment(const qev_core::element::Environment& env);
  void set_theme_tokens(SharedThemeTokenSet tokens);

  // Loading.
  winlayer::Result<void, std::string> load_bundle_source(const std::string& source);
  winlayer::Result<void, std::string> load_bundle_bytecode(const std::vector<uint8_t>& bytes);
  winlayer::Result<void, std::string> eval_script(const std::string& name, const std::string& source);

  // The engine loop.
  // Polls the asynchronous script work (the native calls) once, then drains.
  void poll_tasks();
  void drain_entry();
  std::optional<Instant> next_deadline();
  void fire_timers(Instant now);
  bool frame_callbacks_pending() const;
  void run_frame_callbacks();
  // Chunk names that scripts asked for since the last call, in order.
  std::vector<std::string> take_chunk_requests();
  void deliver_chunk(const std::string& name, std::string source);
  void fail_chunk(const std::string& name, const std::string& message);
  // One element event: the node's handler of that kind is called with the payload (null
  // without one); a throwing handler is reported as uncaught.
  void dispatch_element_event(uint32_t node, uint8_t kind, const std::optional<nlohmann::json>& payload);
  // Platform requests that scripts queued (the default back action), in order.
  std::vector<PlatformRequest> take_platform_requests();
  // Appends the queued tree operations, one release operation per released node id, then
  // the second list; every queue ends empty.
  void take_tree_ops(std::vector<qev_core::core::TreeOp>& list);
  // The queued font and chunk requests, then the chunks that imports wait for.
  void take_load_requests(std::vector<LoadRequest>& list);
  // Lets the fetch layer run its pending work first, then hands over the queued requests.
  void take_http_requests(std::vector<ScriptHttpRequest>& list);
  void take_context_queue(std::vector<ContextQueueEntry>& list);
  bool has_ready_callbacks() const;
  // Runs the callbacks that are ready, in order, each failure reported as uncaught. A
  // stopped VM closes the queue instead.
  void run_ready_callbacks();

  // Deliveries.
  void deliver_host_event(const std::string& name, nlohmann::json payload);
  void settle_host_call(uint64_t id, std::variant<nlohmann::json, std::string> answer);
  // A node event goes to its element's handler; any other to the component bridge.
  void deliver_engine_event(qev_core::core::QueuedEvent event);
  void deliver_http_response(uint32_t id, ScriptHttpResult result);
  void deliver_http_data(uint32_t id, std::vector<uint8_t> data, bool end);
  void deliver_animation_event(uint32_t id, nlohmann::json data);
  void deliver_list_event(uint32_t id, nlohmann::json data);
  void deliver_answers(std::vector<qev_core::core::UiAnswer> answers);
  void render_list_items(uint32_t list, const std::vector<std::pair<uint32_t, uint32_t>>& ranges);
  void end_list_pass();

  void stop(const std::string& message);
  std::optional<std::string> stop_reason() const { return state_->stop_reason; }
  bool is_torn_down() const { return ctx_ == nullptr; }

  // The live-VM entry: runs `work` with the context, then drains; false (work not run)
  // when the VM is stopped or gone. The outermost entry takes the context's lock through
  // the scheduler; nested entries run inside its hold.
  template <class F>
  bool enter(BudgetPhase phase, F&& work);
  bool enter_fn(BudgetPhase phase, const std::function<void(JSContext*)>& work);
  // An entry made now and run later with `run_prepared`; given up unrun (or while it waits
  // for the context's lock) it releases `work` and everything `work` captured.
  EntryTask prepare_entry(BudgetPhase phase, std::function<void(JSContext*)> work);
  bool run_prepared(EntryTask& task);
  Scheduler& scheduler() { return *scheduler_; }

  void report_uncaught(const ScriptError& error);
  // Evaluates a compiled module inside an entry: its failure, or its pending evaluation
  // kept until it settles.
  winlayer::Result<void, std::string> evaluate_module(JSValue module);
  std::string describe_error(const ScriptError& error);
  // The error pending in the context, taken out.
  ScriptError take_exception(JSContext* ctx);

  JSContext* context() const { return ctx_; }
  const std::shared_ptr<HostState>& state() const { return state_; }
  size_t heap_in_use() const { return heap_.in_use; }

 private:
  ScriptHost() = default;
  bool enter_held(BudgetPhase phase, const std::function<void(JSContext*)>& work);
  bool begin_entry(BudgetPhase phase, bool& opened);
  void end_entry(bool opened);
  void drain();
  void teardown();
  void log_uncaught_text(const std::string& text, bool thrown_null);

  JSRuntime* rt_ = nullptr;
  JSContext* ctx_ = nullptr;
  HeapAccount heap_;
  InterruptCells interrupt_;
  std::shared_ptr<HostState> state_;
  std::unique_ptr<ErrorSink> error_sink_;
  std::unique_ptr<ErrorSink> rejection_sink_;
  std::unique_ptr<Scheduler> scheduler_;
  std::vector<Value> pending_evaluations_;
  uint32_t depth_ = 0;
  bool timed_ = false;
};

winlayer::Result<std::unique_ptr<ScriptHost>, std::string> script_host_new(HostOptions options);

// The QuickJS host's value operations for native code. `exception_pending` is set when
// an operation left an exception in the context for the caller to hand back.
struct QuickJsValueHost {
  JSContext* ctx = nullptr;
  bool exception_pending = false;

  JSValue node_object(uint32_t node_id);
  winlayer::Result<JSValue, std::string> new_string(std::string_view text);
  winlayer::Result<JSValue, std::string> new_object();
  // The data of the blob registered under a "blob:" address, or none.
  std::optional<web::BlobData> blob_url_data(std::string_view url);
};

// The outcome of a scheduled script task: success, or an engine error that either says
// a script exception is pending in the context or carries its own text.
struct TaskError {
  bool exception_pending = false;
  std::string text;
};
// Reports a task that ended with an error to the host's error report; nothing on success.
void report_task_error(ScriptHost& host, JSContext* ctx, const std::optional<TaskError>& outcome);

// The packaged bundle: a format version byte, the CRC-32 of the rest (little-endian; all
// ones means unchecked), then the engine's object serialisation.
inline constexpr uint8_t kPackagedVersion = 28;
std::vector<uint8_t> packaged_bundle_wrap(const uint8_t* serialised, size_t len);
// Checks the header; the engine's serialisation or the refusal text.
winlayer::Result<std::pair<const uint8_t*, size_t>, std::string> packaged_bundle_unwrap(
    const std::vector<uint8_t>& bytes);

template <class F>
bool ScriptHost::enter(BudgetPhase phase, F&& work) {
  return enter_fn(phase, [&work](JSContext* ctx) { work(ctx); });
}

}  // namespace qev_js
