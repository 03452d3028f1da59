/*
 * Runs one app's engine thread: engine_loop installs the text service and clock, engine_start
 * builds an EngineState with a core tree and, for bundles, a script host, and engine_turn then
 * loops receiving messages. Each turn dispatches messages to the tree first and the script second,
 * runs timers, tasks and throttled scroll or mouse events, and finish_pass settles the resulting
 * updates for the UI and requests frames. Other threads reach the engine through the send_*
 * helpers. A shared tasks runtime provides two asio workers and a growing pool for blocking jobs,
 * and a mock clock mode steps time through each deadline in turn.
 */
#include "qev-engine/src/lib.h"

#include "qev-engine/src/assets.h"
#include "qev-engine/src/commit.h"
#include "qev-engine/src/fonts.h"
#include "qev-core/src/canvas/image_loader.h"
#include "qev-core/src/runtime/host_modules.h"
#include "qev-core/src/reactive/slots.h"

#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#define ASIO_STANDALONE
#include <asio.hpp>

#include "winlayer/src/fatal.h"
#include "winlayer/src/log.h"
#include "winlayer/src/thread.h"
#include "winlayer/src/overload.h"

namespace qev_engine {

// A native app (no bundle) gets the default policy; a bundle with no capabilities of its own gets
// allow-all together with its extra capabilities.
qev_core::access::AccessPolicy grant_pair(const AppBundle* app) {
  if (!app) return qev_core::access::access_policy_default();
  return qev_core::access::AccessPolicy{
      app->capabilities ? *app->capabilities : qev_core::access::capabilities_allow_all(),
      app->extra_capabilities};
}

const char* mime_type(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, const char*>, 29> kTypes = {{
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"heic", "image/heic"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"webm", "video/webm"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"wav", "audio/wav"},
  }};
  constexpr const char* kOther = "application/octet-stream";
  // Only the part after the last '/' is examined, so "img/Photo.JPG" is looked up as "Photo.JPG".
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  // A name without a dot, such as "README", or ending in one, such as "file.", has no extension
  // and gets the generic type.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return kOther;
  std::string ext(name.substr(dot + 1));
  // ASCII-only lowercasing: "JPG" becomes "jpg" and maps to image/jpeg; "archive.tar.gz" yields
  // "gz", which is not listed.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return kOther;
}

// Turns an app id into one folder name; a missing or empty id, or one that could name another
// folder, maps to "default".
std::string app_folder_name(const std::optional<std::string>& id) {
  if (!id || id->empty()) return "default";
  // The string_view is given length 3 so the NUL is one of the characters searched for; a plain C
  // string would end before it.
  if (id->find_first_of(std::string_view("\0/\\", 3)) != std::string::npos) return "default";
  // "." and ".." would name the data folder itself or its parent; names like "my.app" pass
  // unchanged.
  if (*id == "." || *id == "..") return "default";
  return *id;
}

namespace {
using commit_detail::kEngine;
using commit_detail::kPerf;
constexpr const char* kImp = "qev_engine::script::imp";

using qev_core::core::CoreTree;
using qev_core::core::TreeOp;

using commit_detail::mono_now;
using winlayer::Overload;

// NaN on either side counts as different.
bool floats_differ(const float* a, const float* b, std::size_t n) {
  // Written as !(a == b) rather than a != b so that the NaN rule above holds for both operands.
  for (std::size_t i = 0; i < n; ++i)
    if (!(a[i] == b[i])) return true;
  return false;
}

using commit_detail::duration_add;
using commit_detail::to_duration;

MonoTime mono_add(MonoTime t, std::chrono::milliseconds d) { return t + d; }
}  // namespace

std::uint64_t whole_micros(std::chrono::steady_clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // Negative durations clamp to 0 and the cast truncates, so 1999 ns reports as 1 µs.
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// ---- Sending ----

void send_view_event(const EngineSender& engine, std::uint32_t view, std::uint8_t kind, EventPayload payload) {
  (void)engine.send(ViewEventMessage{std::move(payload), view, kind});
}
void send_scroll(const EngineSender& engine, std::uint32_t view, float x, float y, std::uint32_t applied) {
  (void)engine.send(ScrollChangedMessage{x, y, view, applied});
}
void send_node_id_set(const EngineSender& engine, std::vector<std::uint32_t> ids) {
  (void)engine.send(NodeIdSetMessage{std::move(ids)});
}
void send_scroll_metrics(const EngineSender& engine, std::uint32_t view, const float (&values)[6]) {
  ScrollMetricsMessage m;
  // The six floats are copied as a block into the message's fixed array.
  std::memcpy(m.values, values, sizeof m.values);
  m.view = view;
  (void)engine.send(std::move(m));
}
void send_request_answers(const EngineSender& engine, std::vector<RequestAnswer> answers) {
  (void)engine.send(RequestAnswersMessage{std::move(answers)});
}
void send_view_insets(const EngineSender& engine, std::uint32_t view, float width, float height,
                      const float (&insets)[4]) {
  ViewInsetsMessage m;
  std::memcpy(m.insets, insets, sizeof m.insets);
  m.width = width;
  m.height = height;
  m.view = view;
  (void)engine.send(std::move(m));
}
void send_frame_stats(const EngineSender& engine, std::shared_ptr<FrameStatsRecorder> recorder) {
  (void)engine.send(FrameStatsMessage{std::move(recorder)});
}
void send_resized(const EngineSender& engine, float width, float height) {
  (void)engine.send(ResizedMessage{width, height});
}
void send_environment(const EngineSender& engine, qev_core::element::Environment environment) {
  (void)engine.send(EnvironmentMessage{std::move(environment)});
}
void send_frame_tick(const EngineSender& engine) { (void)engine.send(FrameTickMessage{}); }
void send_interaction_state(const EngineSender& engine, std::uint32_t view, std::uint32_t state) {
  (void)engine.send(InteractionStateMessage{view, static_cast<std::uint8_t>(state & 0xFF)});
}
void send_theme_override(const EngineSender& engine, std::optional<qev_core::core::ThemeTokenSet> tokens) {
  (void)engine.send(ThemeOverrideMessage{std::move(tokens)});
}

// ---- Tasks runtime ----

struct TasksRuntime {
  // The concurrency hint of 2 matches the two workers started in build_tasks_runtime.
  asio::io_context io{2};
  // The work guard stops io.run() from returning while no job is queued, so the workers stay alive
  // between posts.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<winlayer::NamedThread> workers;
  std::vector<std::string> worker_names;
  // Blocking jobs: a pool that grows on demand, each thread named like the workers.
  std::mutex blocking_lock;
  std::condition_variable blocking_cv;
  std::deque<std::function<void()>> blocking_jobs;
  // The number of blocking threads currently waiting; spawn_blocking compares it with the queue
  // length to decide whether a new thread is needed.
  std::size_t idle_blocking = 0;
  std::vector<winlayer::NamedThread> blocking_threads;
};

namespace {
constexpr const char* kTasksName = "qev-tasks";
// Set on the engine thread by engine_start, so current_tasks_runtime gives a handle there and none
// on threads where it was never set.
thread_local std::optional<TaskRuntimeHandle> t_current_tasks;

std::shared_ptr<TasksRuntime> build_tasks_runtime() {
  auto rt = std::make_shared<TasksRuntime>();
  for (int i = 0; i < 2; ++i) {
    // The lambda holds a raw pointer, so a worker does not by itself keep the runtime alive.
    auto* raw = rt.get();
    auto t = winlayer::NamedThread::spawn(kTasksName, 0, [raw] { raw->io.run(); });
    if (!t) {
      // A worker already started must not outlive the runtime it runs on.
      rt->io.stop();
      for (auto& w : rt->workers) w.join();
      // Reached only after stopping and joining the workers already started, so none runs on a
      // runtime being torn down.
      winlayer::fatal(std::string("the tasks' runtime starts: ") + t.error());
    }
    rt->workers.push_back(std::move(t).value());
    rt->worker_names.emplace_back(kTasksName);
  }
  return rt;
}

// Holds the lock except while running a job and checks the queue before waiting, so a job queued
// while it was busy is taken without waiting; idle_blocking only counts a thread while it actually
// waits.
void blocking_worker(TasksRuntime* rt) {
  std::unique_lock lk(rt->blocking_lock);
  for (;;) {
    if (rt->blocking_jobs.empty()) {
      rt->idle_blocking += 1;
      rt->blocking_cv.wait(lk, [&] { return !rt->blocking_jobs.empty(); });
      rt->idle_blocking -= 1;
    }
    auto job = std::move(rt->blocking_jobs.front());
    rt->blocking_jobs.pop_front();
    lk.unlock();
    // The job runs without the lock so other threads can queue and take jobs meanwhile.
    job();
    lk.lock();
  }
}
}  // namespace

TaskRuntimeHandle tasks_runtime_handle() {
  // Never shut down: its threads live until the process exits.
  static std::shared_ptr<TasksRuntime>* slot = new std::shared_ptr<TasksRuntime>(build_tasks_runtime());
  // The function-local static is built once, on the first call, even when calls race, and every
  // handle shares that one runtime.
  return TaskRuntimeHandle{1, *slot};
}

void spawn_task(const TaskRuntimeHandle& handle, std::function<void()> job) {
  // Queues the job for one of the two workers and returns at once.
  asio::post(handle.scheduler->io, std::move(job));
}

void spawn_blocking(const TaskRuntimeHandle& handle, std::function<void()> job) {
  auto* rt = handle.scheduler.get();
  std::lock_guard lk(rt->blocking_lock);
  rt->blocking_jobs.push_back(std::move(job));
  // A thread is added only when more jobs wait than threads are idle and the pool is under
  // kBlockingThreadsMax: with 0 idle and 1 queued a thread starts, and it takes the job without a
  // notify because it checks the queue before waiting.
  if (rt->idle_blocking < rt->blocking_jobs.size() && rt->blocking_threads.size() < kBlockingThreadsMax) {
    auto t = winlayer::NamedThread::spawn(kTasksName, 0, [rt] { blocking_worker(rt); });
    if (t) {
      rt->blocking_threads.push_back(std::move(t).value());
      return;
    }
  }
  // Reached when the pool is full or the spawn failed; if no thread is idle, the job waits for a
  // busy thread to finish its current job.
  rt->blocking_cv.notify_one();
}

std::vector<std::string> tasks_worker_names(const TaskRuntimeHandle& handle) { return handle.scheduler->worker_names; }

std::optional<TaskRuntimeHandle> current_tasks_runtime() { return t_current_tasks; }

// ---- Updates of the turn ----

void append_updates(std::vector<EngineUpdate>& out, std::vector<EngineUpdate> pass) {
  using qev_core::core::ContentSizeUpdate;
  using qev_core::core::ScrollByUpdate;
  // n marks where the new pass begins, so only newly appended ContentSizeUpdates are looked at.
  std::size_t n = out.size();
  out.insert(out.end(), std::make_move_iterator(pass.begin()), std::make_move_iterator(pass.end()));
  for (std::size_t i = n; i < out.size(); ++i) {
    const auto* size = std::get_if<ContentSizeUpdate>(&out[i]);
    if (!size || i == 0) continue;
    // Walks back from the entry before i; an earlier size update for the same view takes the newer
    // size unless a ScrollByUpdate for that view lies between. Example: [Size(v1,100x200), Other,
    // Size(v1,100x300)] turns the first into 100x300, and the newer entry also stays.
    for (std::size_t j = i; j-- > 0;) {
      if (auto* by = std::get_if<ScrollByUpdate>(&out[j]); by && by->view == size->view) break;
      if (auto* older = std::get_if<ContentSizeUpdate>(&out[j]); older && older->view == size->view) {
        older->width = size->width;
        older->height = size->height;
        break;
      }
    }
  }
}

// Keeps only the last update of each key, in original order, and leaves updates without a key
// alone. Example: [A(k1), B(no key), C(k1), D(k2)] becomes [B, C, D].
void coalesce_updates(std::vector<EngineUpdate>& list, std::unordered_map<std::uint64_t, std::size_t>& index) {
  index.clear();
  auto key_of = [](const EngineUpdate& u) -> std::optional<std::uint64_t> {
    auto k = qev_core::core::update_key(u);
    if (!k) return std::nullopt;
    // Packs the key pair into one map key: first in the high 32 bits, second OR-ed into the low
    // bits.
    return (std::uint64_t(k->first) << 32) | k->second;
  };
  bool repeated = false;
  for (std::size_t p = 0; p < list.size(); ++p)
    if (auto k = key_of(list[p])) {
      auto [it, inserted] = index.insert_or_assign(*k, p);
      // insert_or_assign reports a repeat when the key was already present and moves it to the
      // later position, so the index ends with each key's last position.
      repeated |= !inserted;
    }
  // With no repeated key the list is left exactly as it was and nothing is moved.
  if (!repeated) return;
  std::size_t w = 0;
  for (std::size_t p = 0; p < list.size(); ++p) {
    auto k = key_of(list[p]);
    // Every keyed update was indexed in the first loop, so this lookup only reads an existing
    // entry.
    if (k && index[*k] != p) continue;
    if (w != p) list[w] = std::move(list[p]);
    ++w;
  }
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(w), list.end());
}

// ---- Commit and settle ----

std::optional<std::vector<EngineUpdate>> settle(EngineState& state) {
  // The tree settles alone when no script host was started.
  return settle_with(state, state.script ? &*state.script : nullptr);
}

// ---- Environment ----

float effective_text_scale(float scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0f; }

namespace {
void apply_overrides(const EnvironmentOverrides& o, qev_core::element::Environment& env) {
  // Only fields the overrides set replace the record's values.
  if (o.insets) env.safe_area_insets = *o.insets;
  if (o.locale) env.locale = *o.locale;
  if (o.reduced_motion) env.reduce_motion = *o.reduced_motion;
}

// Text scale, dark flag, appearance and insets of an environment record.
void apply_environment_to_tree(CoreTree& tree, const qev_core::element::Environment& env) {
  // A text scale of 0, a negative one or NaN counts as 1.0; only a real change re-collects font
  // dependents and remeasures text.
  float scale = effective_text_scale(env.text_scale);
  if (floats_differ(&scale, &tree.text_scale, 1)) {
    tree.text_scale = scale;
    qev_core::core::core_tree_collect_font_dependents(tree, tree.root_slot);
    qev_core::core::core_tree_remeasure_text(tree);
  }
  tree.dark = env.dark;
  // A non-zero colour_scheme on the tree overrides env.dark: the value 2 gives 1 and any other
  // non-zero value gives 0; zero follows env.dark.
  std::uint32_t dark = tree.colour_scheme != 0 ? (tree.colour_scheme == 2 ? 1u : 0u) : (env.dark ? 1u : 0u);
  std::uint32_t motion = env.reduce_motion ? 1u : 0u;
  std::uint32_t kind = env.platform == qev_core::element::Platform::Web ? 2u : 0u;
  // Dark goes in bit 0, reduced motion in bit 8 and the platform kind in bits 16 up: a dark web
  // environment with reduced motion gives 1 | 256 | 131072 = 131329.
  qev_core::core::set_appearance(tree, dark | (motion << 8) | (kind << 16));
}

void apply_insets(CoreTree& tree, const qev_core::element::Environment& env) {
  // Only a change marks the window metrics as changed; an inset of NaN counts as a change every
  // time.
  if (floats_differ(env.safe_area_insets.data(), tree.insets, 4)) {
    std::memcpy(tree.insets, env.safe_area_insets.data(), sizeof tree.insets);
    tree.window_metrics_changed = true;
  }
}
}  // namespace

void engine_apply_environment(EngineState& state, const qev_core::element::Environment& record) {
  // The overrides are applied to a copy, so the received record stays as sent while the engine's
  // overrides win on every environment message.
  auto env = record;
  apply_overrides(state.environment_overrides, env);
  apply_environment_to_tree(*state.tree, env);
  apply_insets(*state.tree, env);
  qev_core::core::set_environment(*state.tree, env);
  if (state.script) state.script->update_environment(env);
}

// ---- Event dispatch ----

void flush_mouse_moves(EngineState& state) {
  if (state.pending_mouse_moves.empty()) return;
  // This time spaces later flushes 8 ms apart in next_deadline and periodic_work.
  state.last_mouse_flush = qev_core::clock_instant_now();
  auto moves = std::move(state.pending_mouse_moves);
  // The pending list is emptied before delivery, so it is empty throughout the loop below.
  state.pending_mouse_moves.clear();
  constexpr auto kMove = static_cast<std::uint8_t>(qev_core::core::EventKind::MouseMove);
  for (auto& [view, payload] : moves) {
    // The tree sees each move first; the script gets only moves the tree did not consume.
    bool consumed = qev_core::core::tree_deliver_event(*state.tree, view, kMove, payload);
    if (!consumed && state.script) state.script->deliver_event(view, kMove, std::move(payload));
  }
}

void flush_touches(EngineState& state) {
  // Moving the record out clears the pending touch; with no script the held touch is dropped.
  auto record = std::move(state.pending_touch);
  if (!record) return;
  if (state.script) {
    EventPayload payload;
    payload.form = std::move(record);
    state.script->deliver_event(state.pending_touch_view, static_cast<std::uint8_t>(qev_core::core::EventKind::Touch),
                                std::move(payload));
  }
}

namespace {
using qev_core::core::EventKind;

void dispatch_view_event(EngineState& state, ViewEventMessage m) {
  auto& tree = *state.tree;
  // Counts every view event, coalesced mouse moves included; finish_pass reports the count to the
  // UI.
  state.events_seen += 1;
  if (state.perf_logging) QEV_INFO(kPerf, "event {} on view {}", qev_core::core::event_kind_name(m.kind), m.view);
  if (m.kind == static_cast<std::uint8_t>(EventKind::MouseMove)) {
    // A later move for a queued view replaces its payload in place, so each view has at most one
    // pending move until flush_mouse_moves runs.
    for (auto& [view, payload] : state.pending_mouse_moves)
      if (view == m.view) {
        payload = std::move(m.payload);
        return;
      }
    state.pending_mouse_moves.emplace_back(m.view, std::move(m.payload));
    return;
  }
  // Any other event delivers the queued moves first, so a click never overtakes the moves before
  // it.
  flush_mouse_moves(state);
  if (m.kind == static_cast<std::uint8_t>(EventKind::Paste)) {
    if (auto* items = std::get_if<qev_core::core::PasteItems>(&m.payload.form)) {
      // Paste items become a clipboard record before the tree or the script sees them.
      auto clip = qev_core::core::paste_to_clipboard_content(*items);
      m.payload.form = std::make_unique<qev_core::core::ClipboardRecord>(std::move(clip));
    }
  } else if (m.kind == static_cast<std::uint8_t>(EventKind::CaretMove)) {
    if (auto* n = qev_core::core::node_by_id(tree, m.view)) {
      // A non-object value is replaced by an object so the bounds keys can be set.
      if (!m.payload.value.is_object()) m.payload.value = nlohmann::json::object();
      // Bounds are the node's laid-out size at the origin: laid_out {120, 20} gives {x:0, y:0,
      // width:120, height:20}; pageBounds takes the same rect only when the sender did not supply
      // one.
      nlohmann::json rect = {{"x", 0}, {"y", 0}, {"width", n->laid_out[0]}, {"height", n->laid_out[1]}};
      m.payload.value["bounds"] = rect;
      if (!m.payload.value.contains("pageBounds")) m.payload.value["pageBounds"] = rect;
    }
  } else if (m.kind == static_cast<std::uint8_t>(EventKind::ChangeText)) {
    // The tree's text input is updated before delivery, so handlers see the new text.
    if (auto* text = std::get_if<qev_core::core::TextForm>(&m.payload.form))
      qev_core::core::set_text_input_text(tree, m.view, text->text, text->value);
  }
  if (qev_core::core::tree_deliver_event(tree, m.view, m.kind, m.payload)) return;
  if (auto* touch = std::get_if<std::unique_ptr<qev_core::core::TouchRecord>>(&m.payload.form)) {
    // A touch with coalesce equal to 1 is held and merged into the one pending record, which
    // periodic_work or the next touch that is not held delivers.
    if (*touch && (*touch)->coalesce == 1) {
      if (state.pending_touch) qev_core::core::merge_touch_moves(*state.pending_touch, std::move(**touch));
      else {
        state.pending_touch = std::move(*touch);
        state.pending_touch_view = m.view;
      }
      return;
    }
    // The held touch goes out before this one, keeping their order.
    flush_touches(state);
    if (state.script) state.script->deliver_event(m.view, m.kind, std::move(m.payload));
    return;
  }
  if (!state.script) return;
  if (state.perf_logging) {
    auto t0 = mono_now();
    state.script->deliver_event(m.view, m.kind, std::move(m.payload));
    QEV_INFO(kPerf, "event js: {}µs", whole_micros(mono_now() - t0));
  } else {
    state.script->deliver_event(m.view, m.kind, std::move(m.payload));
  }
}

void dispatch_scroll(EngineState& state, const ScrollChangedMessage& m) {
  auto& tree = *state.tree;
  // The tree always takes the new offset; a scroll event is prepared only for nodes with
  // kFlagScrollEvents and a scroll record.
  qev_core::core::core_tree_set_scroll_offset(tree, m.view, m.x, m.y, m.applied);
  auto* n = qev_core::core::node_by_id(tree, m.view);
  if (!n || !(n->flags & qev_core::core::kFlagScrollEvents) || !n->scroll) return;
  auto& w = state.scroll_watch[m.view];
  float ms = n->scroll->throttle_ms;
  // Milliseconds become seconds: 50 gives 0.05 s; NaN, infinite, zero or negative throttles give a
  // zero interval, so every pass may send.
  w.interval = Duration::from_secs_f64(std::isfinite(ms) && ms > 0 ? double(ms) / 1000.0 : 0.0);
  w.offset[0] = m.x;
  w.offset[1] = m.y;
  float zoom = n->scroll->zoom_scale;
  // Content size falls back to the laid-out size and is scaled by zoom: 300x1000 at zoom 2 gives
  // 600x2000, while size stays unscaled.
  auto content = n->scroll->content_size.value_or(std::make_pair(n->laid_out[0], n->laid_out[1]));
  w.content_size[0] = content.first * zoom;
  w.content_size[1] = content.second * zoom;
  w.size[0] = n->laid_out[0];
  w.size[1] = n->laid_out[1];
  w.zoom_scale = zoom;
  // deliver_scroll_events sends the pending values, at most one event per interval.
  w.pending = true;
}

// The requesters: the tree's nodes and the script host through its layer.
class EngineRequesters final : public ResourceRequesters {
 public:
  // Built on the stack in dispatch_event and finish_pass and used within that call, since it only
  // refers to the tree and the script.
  EngineRequesters(qev_core::core::CoreTree& tree, EngineScript* script) : tree_(tree), script_(script) {}
  void take_node_requests(std::vector<std::pair<std::uint32_t, ResourceRequest>>& out) override {
    qev_core::core::take_node_resource_requests(tree_.resources, out);
  }
  void take_released_nodes(std::vector<std::uint32_t>& out) override {
    qev_core::core::take_released_node_resources(tree_.resources, out);
  }
  bool deliver_to_node(std::uint32_t node, ResourceEvent event) override {
    return qev_core::core::core_tree_deliver_resource_event(tree_, node, std::move(event));
  }
  bool has_script() const override { return script_ != nullptr; }
  void take_script_ops(std::vector<ScriptResourceOp>& out) override {
    if (script_) script_->take_resource_ops(out);
  }
  void deliver_to_script(std::uint32_t id, ResourceEvent event) override {
    if (script_) script_->deliver_resource_event(id, std::move(event));
  }
  void refuse_to_script(std::uint32_t id, Denied denied) override {
    if (script_) script_->deliver_refusal(id, denied.message, denied.url);
  }

 private:
  qev_core::core::CoreTree& tree_;
  EngineScript* script_;
};

void dispatch_answers(EngineState& state, RequestAnswersMessage m) {
  // The tree's waiting requests claim theirs; the rest that belong to the script reach it.
  std::erase_if(m.answers, [&](const RequestAnswer& a) {
    // erase_if drops the answers the tree's waiting requests accepted; with no script the rest are
    // dropped too.
    return !qev_core::core::deliver_ui_answer(state.tree->pending_answers, a);
  });
  if (state.script) state.script->deliver_answers(std::move(m.answers));
}
}  // namespace

// Returns false only for StopMessage; the clock messages do nothing here because
// handle_engine_message routes them first, and engine_start holds them back until after the first
// frame.
bool dispatch_event(EngineState& state, EngineMessage message) {
  auto& tree = *state.tree;
  auto* script = state.script ? &*state.script : nullptr;
  return std::visit(
      Overload{
          [&](ViewEventMessage& m) { dispatch_view_event(state, std::move(m)); return true; },
          [&](ScrollChangedMessage& m) { dispatch_scroll(state, m); return true; },
          [&](NodeIdSetMessage& m) { qev_core::core::core_tree_keep_rows(tree, m.ids); return true; },
          [&](ScrollMetricsMessage& m) {
            if (auto* n = qev_core::core::node_by_id(tree, m.view); n && n->scroll_bar) {
              // The node's scroll bar is marked present and takes all six values as sent.
              n->scroll_bar->present = true;
              std::memcpy(n->scroll_bar->values, m.values, sizeof m.values);
            }
            return true;
          },
          [&](ZoomScaleMessage& m) {
            if (auto* n = qev_core::core::node_by_id(tree, m.view); n && n->scroll) n->scroll->zoom_scale = m.scale;
            return true;
          },
          [&](IntrinsicSizeMessage& m) {
            qev_core::core::core_tree_set_intrinsic_size(tree, m.view, m.width, m.height);
            return true;
          },
          [&](RequestAnswersMessage& m) { dispatch_answers(state, std::move(m)); return true; },
          [&](ResizedMessage& m) {
            qev_core::core::core_tree_resize_root(tree, m.width, m.height);
            // finish_pass acknowledges the size via layout_done after the next pass that is not
            // the first frame; a second resize before then overwrites it, so only the latest size
            // is acknowledged.
            state.pending_size_ack = std::make_pair(m.width, m.height);
            return true;
          },
          [&](WakeMessage&) { return true; },
          [&](EnvironmentMessage& m) { engine_apply_environment(state, m.environment); return true; },
          [&](ViewInsetsMessage& m) {
            auto* n = qev_core::core::node_by_id(tree, m.view);
            if (!n || !n->insets) return true;
            auto& r = *n->insets;
            float size[2] = {m.width, m.height}, old_size[2] = {r.width, r.height};
            // An unchanged size and insets on a record already present change nothing, so
            // window_metrics_changed is set only on a real change.
            if (r.present && !floats_differ(size, old_size, 2) && !floats_differ(m.insets, r.insets, 4)) return true;
            r.present = true;
            r.width = m.width;
            r.height = m.height;
            std::memcpy(r.insets, m.insets, sizeof r.insets);
            tree.window_metrics_changed = true;
            return true;
          },
          [&](ViewInsetValueMessage& m) {
            auto* n = qev_core::core::node_by_id(tree, m.view);
            if (!n || !n->insets) return true;
            // The value counts only when present is 1 and it is finite and non-negative: -1 or NaN
            // clears it; nothing changes when both old and new are absent or equal.
            bool counts = m.present == 1 && std::isfinite(m.value) && m.value >= 0;
            auto& old = n->insets->value;
            if ((!old && !counts) || (old && counts && *old == m.value)) return true;
            old = counts ? std::optional<float>(m.value) : std::nullopt;
            tree.window_metrics_changed = true;
            return true;
          },
          [&](FrameTickMessage&) {
            // Cleared so finish_pass can request another frame if one is still wanted.
            state.frame_requested = false;
            qev_core::core::wake_frame_waiters(tree, qev_core::clock_instant_now());
            if (script) script->deliver_frame();
            return true;
          },
          [&](InteractionStateMessage& m) {
            if (auto slot = qev_core::core::node_slot(tree, m.view)) qev_core::core::set_interaction(tree, *slot, m.state);
            return true;
          },
          [&](TextRelayoutMessage&) { qev_core::core::core_tree_remeasure_text(tree); return true; },
          [&](RelayoutAllMessage&) { qev_core::core::relayout_all(tree); return true; },
          [&](ResourceMessage& m) {
            // Origin and id are read before the message is moved into on_resource_event.
            RequestOrigin origin = m.origin;
            std::uint32_t id = m.id;
            auto outcome = on_resource_event(state.resources, std::move(m));
            EngineRequesters requesters(tree, script);
            deliver_resource_outcome(state.resources, requesters, origin, id, std::move(outcome));
            return true;
          },
          [&](AssetLoadedMessage& m) {
            on_asset_loaded(state.resources, std::move(m));
            return true;
          },
          [&](HotUpdateMessage& m) { state.pending_hot_updates.push_back(std::move(m.update)); return true; },
          [&](ChunkResultMessage& m) {
            if (script) script->load_unit(ScriptUnit{static_cast<std::uint8_t>(m.form), std::move(m.code), std::move(m.name), m.source_map});
            return true;
          },
          [&](FrameStatsMessage& m) {
            state.frame_stats = std::move(m.recorder);
            state.turn_stats = TurnStats{};
            return true;
          },
          [&](ThemeOverrideMessage& m) {
            qev_core::core::core_tree_set_theme_override(tree, std::move(m.tokens));
            if (script) script->update_theme(tree.applied_theme, tree.theme_override);
            return true;
          },
          [&](HostEventMessage& m) {
            if (script) script->deliver_host_event(m.name, std::move(m.params));
            return true;
          },
          [&](HostAnswerMessage& m) {
            if (script) {
              // The result becomes a variant holding either the JSON value or the error text.
              std::variant<nlohmann::json, std::string> r;
              if (m.result.ok()) r = std::move(m.result).value();
              else r = std::move(m.result).error();
              script->deliver_host_answer(m.call, std::move(r));
            }
            return true;
          },
          [&](OpenUrlAnswerMessage& m) {
            // An opened address is answered with 1; otherwise the tree gets the address back
            // through core_tree_forward_open_url.
            if (m.opened) qev_core::core::core_tree_answer_open_url(tree, m.request, 1);
            else qev_core::core::core_tree_forward_open_url(tree, m.request, std::move(m.url));
            return true;
          },
          [&](ClockAdvanceMessage&) { return true; },
          [&](ClockSettleMessage&) { return true; },
          [&](StopMessage&) { return false; },
      },
      message);
}

bool handle_engine_message(EngineState& state, EngineMessage message, EngineReceiver& receiver) {
  // Every message counts as activity, which pushes back the next garbage collection in
  // collection_deadline.
  state.last_activity = mono_now();
  // With a mock clock that drives frames, a frame tick advances the clock to the next frame
  // instead of being dispatched.
  if (std::holds_alternative<FrameTickMessage>(message) && state.mock_clock && state.mock_clock->frames_drive())
    return frame_step(state, receiver);
  if (auto* a = std::get_if<ClockAdvanceMessage>(&message)) return advance_step(state, a->by, a->done, receiver);
  if (auto* s = std::get_if<ClockSettleMessage>(&message)) return settle_step(state, s->done, receiver);
  return dispatch_event(state, std::move(message));
}

// ---- Timers and periodic work ----

std::optional<Instant> next_deadline(EngineState& state) {
  // The earliest of the script's next timer, each throttled scroll watch that has already sent,
  // the next mouse flush (8 ms after the last, or now if never flushed) and the tree's tasks.
  std::optional<Instant> best;
  auto consider = [&](std::optional<Instant> c) {
    if (c && (!best || *c < *best)) best = c;
  };
  if (state.script) consider(state.script->next_timer_deadline());
  for (const auto& [node, w] : state.scroll_watch)
    if (w.pending && w.last_sent) consider(qev_core::instant_add(*w.last_sent, w.interval));
  if (!state.pending_mouse_moves.empty())
    consider(state.last_mouse_flush ? qev_core::instant_add(*state.last_mouse_flush, Duration::from_millis(8))
                                    : qev_core::clock_instant_now());
  consider(state.tree->tasks->next_deadline());
  return best;
}

void report_stop(EngineState& state) {
  // The reason is reported at most once; stop_reported stays set after the first report.
  if (!state.script || state.stop_reported) return;
  if (auto reason = state.script->take_stop_reason()) {
    state.stop_reported = true;
    state.script->report_error(*state.ui, EngineErrorKind::Stopped, "stopped", *reason);
  }
}

namespace {
void deliver_scroll_events(EngineState& state) {
  if (state.scroll_watch.empty()) return;
  auto& tree = *state.tree;
  auto now = qev_core::clock_instant_now();
  // Watches on nodes that vanished or lost scroll events are dropped before sending.
  std::erase_if(state.scroll_watch, [&](const auto& e) {
    auto* n = qev_core::core::node_by_id(tree, e.first);
    return !n || !(n->flags & qev_core::core::kFlagScrollEvents) || !n->scroll;
  });
  constexpr auto kScroll = static_cast<std::uint8_t>(EventKind::Scroll);
  for (auto& [node, w] : state.scroll_watch) {
    if (!w.pending) continue;
    // A watch that has sent waits out its interval: last sent at 1.00 s with 0.1 s waits until
    // 1.10 s; one that never sent goes at once.
    if (w.last_sent && now < qev_core::instant_add(*w.last_sent, w.interval)) continue;
    w.pending = false;
    w.last_sent = now;
    EventPayload payload;
    payload.value = nlohmann::json::object();
    payload.value["offset"] = {{"x", w.offset[0]}, {"y", w.offset[1]}};
    payload.value["contentSize"] = {{"width", w.content_size[0]}, {"height", w.content_size[1]}};
    payload.value["size"] = {{"width", w.size[0]}, {"height", w.size[1]}};
    payload.value["zoomScale"] = double(w.zoom_scale);
    // The tree gets the scroll event first; the script only when the tree did not consume it.
    bool consumed = qev_core::core::tree_deliver_event(tree, node, kScroll, payload);
    if (!consumed && state.script) state.script->deliver_event(node, kScroll, std::move(payload));
  }
}

bool frames_wanted(EngineState& state) {
  const auto& tree = *state.tree;
  bool waiter = qev_core::core::frame_waiter_held(tree);
  // Without a script only a held frame waiter asks for frames; with one, the script's wish or
  // frame-bound work kept for the next frame also counts.
  if (!state.script) return waiter;
  return state.script->wants_frame() || waiter || !tree.kept_for_next_frame.empty();
}

void load_requested_fonts(EngineState& state) {
  qev_engine::load_requested_fonts(state.script ? &*state.script : nullptr, state.font_source.get(), *state.ui,
                                   [&](const Bytes& bytes) {
                                     auto added = qev_core::core::add_font(*state.tree, bytes);
                                     return added ? std::string() : added.error();
                                   });
}

// Each chunk's text comes back as a ChunkResultMessage through the engine's own sender and is
// loaded later by dispatch_event.
void handle_chunk_requests(EngineState& state) {
  qev_engine::handle_chunk_requests(state.script ? &*state.script : nullptr, *state.ui,
                                    [&](std::string name, std::string text) {
                                      (void)state.sender.send(ChunkResultMessage{2, std::move(name), std::move(text), nullptr});
                                    });
}

// The end of every pass: settle, acknowledgements, requests, the frame request and the stop.
void finish_pass(EngineState& state, std::optional<MonoTime> t0, std::chrono::steady_clock::duration tasks_time,
                 bool first_frame, MonoTime start_time = {}, std::uint64_t eval_time = 0) {
  // Fonts requested this pass are added before settling, so the batch is built with them in the
  // tree.
  load_requested_fonts(state);
  if (auto batch = settle(state)) {
    if (first_frame && state.perf_logging)
      QEV_INFO(kPerf, "first frame: eval {}µs, total {}µs", eval_time, whole_micros(mono_now() - start_time));
    state.ui->apply_updates(std::move(*batch));
    if (t0) QEV_INFO(kPerf, "turn: {}µs (timers and tasks {}µs)", whole_micros(mono_now() - *t0), whole_micros(tasks_time));
  }
  // The first frame leaves the size acknowledgement pending for the next pass.
  if (!first_frame && state.pending_size_ack) {
    auto [w, h] = *state.pending_size_ack;
    state.pending_size_ack.reset();
    state.ui->layout_done(w, h);
  }
  // The UI hears the handled-event count only when it changed since the last report.
  if (state.events_seen != state.events_reported) {
    state.events_reported = state.events_seen;
    state.ui->events_handled(state.events_seen);
  }
  {
    EngineRequesters requesters(*state.tree, state.script ? &*state.script : nullptr);
    // Resource requests are pumped after settling, with a requesters object built for this pass.
    pump_resource_requests(state.resources, requesters);
  }
  handle_chunk_requests(state);
  // A frame is requested at most once until a FrameTickMessage clears frame_requested.
  if (!state.frame_requested && frames_wanted(state)) {
    state.frame_requested = true;
    state.ui->request_frame();
  }
  report_stop(state);
}
}  // namespace

void periodic_work(EngineState& state) {
  auto now = qev_core::clock_instant_now();
  if (state.script) {
    auto due = state.script->next_timer_deadline();
    // A timer that is due counts as activity, delaying garbage collection.
    if (due && *due <= now) state.last_activity = mono_now();
  }
  std::optional<MonoTime> t0;
  if (state.perf_logging) t0 = mono_now();
  flush_touches(state);
  if (!state.pending_mouse_moves.empty()) {
    auto due = state.last_mouse_flush ? qev_core::instant_add(*state.last_mouse_flush, Duration::from_millis(8)) : now;
    // Moves flush once 8 ms have passed since the last flush, or at once when there never was one.
    if (due <= qev_core::clock_instant_now()) flush_mouse_moves(state);
  }
  deliver_scroll_events(state);
  // Queued hot updates are moved out first, so the queue is empty while they are applied.
  auto updates = std::move(state.pending_hot_updates);
  state.pending_hot_updates.clear();
  if (state.script) {
    for (auto& u : updates) state.script->hot_update(std::move(u), *state.ui);
    state.script->run_due_timers(qev_core::clock_instant_now());
    // Jobs run after the timers, so jobs the timers queued run in the same pass.
    state.script->run_jobs();
  }
  qev_core::core::core_tree_run_tasks(*state.tree);
  std::chrono::steady_clock::duration tasks_time{};
  // The span from the pass's start through the tree's tasks, measured only with perf logging.
  if (t0) tasks_time = mono_now() - *t0;
  finish_pass(state, t0, tasks_time, false);
}

// ---- Mock clock ----

bool advance_clock(EngineState& state, Duration by, bool frames, EngineReceiver& receiver) {
  // Without a mock clock, by is ignored and one ordinary pass runs.
  auto clock = state.mock_clock;
  if (!clock) {
    periodic_work(state);
    return true;
  }
  // The loop steps the clock to each deadline up to target in turn (engine, mock timers, next
  // frame), handling messages and doing periodic work at each, and always ends at target.
  Instant target = qev_core::instant_add(clock->now(), by);
  std::uint64_t steps = 0;
  constexpr std::uint64_t kMaxSteps = 100'000;
  for (;;) {
    std::optional<Instant> frame_deadline;
    if (frames && state.frame_requested) {
      Instant n = clock->now();
      // The next frame falls one kFramePeriod after the last clock frame, or after now when there
      // was none, and never before now.
      Instant candidate = qev_core::instant_add(state.last_clock_frame ? *state.last_clock_frame : n, kFramePeriod);
      frame_deadline = std::max(n, candidate);
    }
    std::optional<Instant> earliest;
    for (auto c : {next_deadline(state), clock->next_timer(), frame_deadline})
      if (c && (!earliest || *c < *earliest)) earliest = c;
    // The last step is taken when no deadline lies at or before target or the step limit is
    // reached. Example: by = 0 gives target = now; steps repeat at now while deadlines are due,
    // then a final step.
    bool last = !(earliest && *earliest <= target && steps < kMaxSteps);
    Instant step = last ? target : *earliest;
    // The warning comes once, at step 100000, which then jumps straight to target.
    if (steps == kMaxSteps)
      QEV_WARN(kEngine, "the clock ran {} rounds of timers without getting there: a timer keeps scheduling another at once",
               kMaxSteps);
    steps += 1;
    clock->advance_to(step);
    while (auto m = receiver.try_recv())
      if (!handle_engine_message(state, std::move(*m), receiver)) return false;
    // A frame is delivered only when its deadline fell within this step, was not already
    // delivered, and is still requested after the messages above.
    if (frame_deadline && *frame_deadline <= step && (!state.last_clock_frame || *state.last_clock_frame < *frame_deadline) &&
        state.frame_requested) {
      state.last_clock_frame = clock->now();
      if (!dispatch_event(state, FrameTickMessage{})) return false;
    }
    periodic_work(state);
    if (last) return true;
  }
}

bool frame_step(EngineState& state, EngineReceiver& receiver) {
  auto& clock = *state.mock_clock;
  // The frame is marked requested so advance_clock computes and delivers a frame deadline.
  state.frame_requested = true;
  Instant first = clock.now();
  Instant candidate = qev_core::instant_add(state.last_clock_frame ? *state.last_clock_frame : first, kFramePeriod);
  Instant next = std::max(first, candidate);
  Instant second = clock.now();
  // With last clock frame L and now N the clock advances by max(N, L + kFramePeriod) - N, which is
  // zero when no frame has run yet.
  return advance_clock(state, qev_core::instant_since(next, second), true, receiver);
}

bool advance_step(EngineState& state, Duration by, const std::function<void()>& done, EngineReceiver& receiver) {
  bool r = advance_clock(state, by, state.mock_clock && state.mock_clock->frames_drive(), receiver);
  // done is called even when a Stop ended the advance.
  if (done) done();
  return r;
}

bool settle_step(EngineState& state, const std::function<void(bool)>& done, EngineReceiver& receiver) {
  auto finish = [&](bool v) {
    if (done) done(v);
  };
  // Each pass drains messages and advances the clock by zero; passes repeat while messages keep
  // arriving.
  bool frames = state.mock_clock && state.mock_clock->frames_drive();
  for (int pass = 0;; ++pass) {
    while (auto m = receiver.try_recv())
      if (!handle_engine_message(state, std::move(*m), receiver)) {
        finish(false);
        return false;
      }
    if (!advance_clock(state, Duration{}, frames, receiver)) {
      finish(false);
      return false;
    }
    // At most 64 passes run, so a steady stream of messages cannot hold the settle forever.
    if (receiver.pending() == 0 || pass >= 63) break;
  }
  Instant n = qev_core::clock_instant_now();
  auto due = next_deadline(state);
  auto timer = state.mock_clock ? state.mock_clock->next_timer() : std::nullopt;
  // busy counts messages still queued, pending resource requests, and engine or mock deadlines
  // already due; done receives !busy, or false on Stop.
  bool busy = receiver.pending() != 0 || !state.resources.pending_requests.empty() || (due && *due <= n) || (timer && *timer <= n);
  finish(!busy);
  return true;
}

// ---- Engine start ----

namespace {
std::shared_ptr<const AppInfo> app_info_of(const AppSource& app) {
  // Native apps carry no AppInfo, so errors about them are reported without one.
  if (const auto* b = std::get_if<AppBundle>(&app)) return b->app_info;
  return nullptr;
}

std::optional<std::string> app_id_of(const AppSource& app) {
  if (const auto* b = std::get_if<AppBundle>(&app)) return b->app_id;
  return std::get<NativeApp>(app).app_id;
}

void report_font_failure(EngineUiHandle& ui, const std::shared_ptr<const AppInfo>& info, const std::string& text) {
  ui.show_error_value(with_app_info(engine_error(EngineErrorKind::Font, text), info));
}

// Makes the script host, wires it, loads the units and evaluates the bundle; none when the
// host cannot be made.
std::optional<std::uint64_t> script_start(EngineState& state, EngineOptions& options, AppBundle& app,
                                          std::shared_ptr<HostChannelPort> port,
                                          const std::shared_ptr<std::atomic<bool>>& stop_flag) {
  // 1. Grants; 3. the app's own data folder.
  auto grants = std::make_shared<const qev_core::access::Capabilities>(state.grants->manifest);
  // The restriction is an optional second capability set; without it the host gets none.
  auto second = state.grants->restriction
                    ? std::make_shared<const qev_core::access::Capabilities>(*state.grants->restriction)
                    : nullptr;
  std::optional<std::string> data_folder;
  // The app's data folder is its id's folder under the data root; ids mapped to "default" share
  // one folder.
  if (options.data_folder) data_folder = (*options.data_folder / app_folder_name(app.app_id)).string();
  // 7. The host.
  // 4. The development folders.
  auto dev = dev_folders(app);
  qev_js::ScriptHostOptions host_options;
  host_options.ui_sets = options.ui_sets;
  if (app.host_bytes) host_options.bytes.emplace(app.host_bytes->begin(), app.host_bytes->end());
  host_options.limits = options.script_limits;
  host_options.calls = state.calls;
  host_options.launched = app.launched;
  auto host = qev_js::script_host_new(std::move(host_options));
  if (!host) {
    QEV_ERROR(kImp, "failed to start JS: {}", host.error());
    state.ui->show_error_value(with_app_info(engine_error(EngineErrorKind::Bundle, host.error()), app.app_info));
    return std::nullopt;
  }
  // 8. Its set-up, in order.
  auto h = std::move(host).value();
  h->set_capabilities(std::move(grants), std::move(second), std::move(data_folder));
  h->set_app_texts(app_texts_of(dev));
  EngineWaker waker{state.sender};
  // Timers and jobs the host schedules wake the engine loop through its own sender.
  h->set_waker([waker] { waker.wake(); });
  // The port is moved into the sink, so the host owns the only copy.
  if (port) h->attach_host_channel(host_channel_sink(std::move(*port)));
  h->set_interrupt_flag(stop_flag);
  auto tree_request = std::make_shared<bool>(false);
  // The notifier only sets a flag shared with EngineScript; the host's notification itself touches
  // no tree.
  h->set_notifier([tree_request] { *tree_request = true; });
  auto symbolicator = std::make_shared<Symbolicator>();
  // The bundle's source map is registered under "bundle.js" so stack traces from it can be
  // symbolicated.
  if (app.source_map) symbolicator->add("bundle.js", app.source_map);
  // A weak pointer keeps the error sink from holding the UI alive; errors after the UI is gone are
  // not shown.
  std::weak_ptr<EngineUiHandle> ui = state.ui;
  auto info = app.app_info;
  h->set_error_sink(std::make_unique<qev_js::CallbackSink>([stop_flag, symbolicator, ui, info](const std::string& text, bool) {
    if (auto u = ui.lock()) report_uncaught_exception(*stop_flag, *symbolicator, *u, info, text);
  }));
  h->set_rejection_sink(std::make_unique<qev_js::CallbackSink>([stop_flag, symbolicator](const std::string& text, bool) {
    report_unhandled_rejection(*stop_flag, *symbolicator, text);
  }));
  // 8.11. The canvas measures with the engine's text service.
  h->set_boxed_service(measure_text_with(state.text));
  // 9. The engine's layer around it; 8.12-8.14 the environment and the theme.
  state.script.emplace(app.app_info, tree_request, symbolicator, stop_flag, std::move(h));
  auto& script = *state.script;
  {
    auto env = options.environment;
    env.window_size[0] = options.window_size[0];
    env.window_size[1] = options.window_size[1];
    script.update_environment(env);
  }
  script.set_theme(state.theme);
  script.update_theme(state.tree->applied_theme, state.tree->theme_override);

  std::vector<BundleUnit> units;
  {
    std::lock_guard lk(app.units->lock);
    // Units are copied under their lock and loaded after it is released.
    units = app.units->units;
  }
  for (auto& u : units)
    script.load_unit(ScriptUnit{static_cast<std::uint8_t>(u.code_is_text ? 1 : 0), u.code, u.name,
                                u.source_map ? *u.source_map : nullptr});

  auto t0 = mono_now();
  // Script apps evaluate their payload as source, all others as a packaged bundle.
  auto result = app.kind == AppKind::Script ? script.evaluate_source(app.payload) : script.evaluate_packaged(app.payload);
  if (!result) script.report_error(*state.ui, EngineErrorKind::Bundle, "bundle failed", result.error());
  // The evaluation time is returned even when the bundle failed, so the engine keeps running after
  // reporting that error.
  return whole_micros(mono_now() - t0);
}
}  // namespace

std::optional<EngineState> engine_start(EngineOptions options, std::shared_ptr<EngineUiHandle> ui, EngineSender sender,
                                        EngineReceiver& receiver, std::shared_ptr<std::atomic<bool>> stop_flag,
                                        std::shared_ptr<qev_core::text::TextService> text) {
  // 1. Environment overrides.
  apply_overrides(options.environment_overrides, options.environment);
  // 2. The host port, which only the script start uses.
  auto port = std::make_shared<HostChannelPort>(make_port(options.host_link, host_engine_link(sender, StopMessage{})));
  // 3. Grants.
  const auto* bundle = std::get_if<AppBundle>(&options.app);
  // Tree, image loader and resource state share this one policy.
  auto grants = std::make_shared<const qev_core::access::AccessPolicy>(grant_pair(bundle));
  // 4-5. The tree and its UI set.
  auto tree = qev_core::core::core_tree_new(text, options.window_size[0], options.window_size[1]);
  {
    // The runtime's host modules first, then the app's sets.
    std::vector<const qev_core::element::UiSet*> sets;
    // The runtime's host modules come first in the merge, then the app's sets; a merge failure is
    // fatal for the process.
    for (const auto& s : qev_core::runtime::host_modules()) sets.push_back(&s);
    for (const auto& s : options.ui_sets) sets.push_back(&s);
    auto merged = qev_core::element::ui_set_merge(sets);
    if (!merged) winlayer::fatal(merged.error());
    qev_core::core::core_tree_install_ui_set(*tree, std::move(merged).value());
  }
  // 6. Call queue: the tree's and a second handle for the state.
  auto calls = qev_core::runtime::call_queue_new();
  // The same call queue is kept in state.calls and handed to the script host.
  tree->call_queue = calls;
  // 7-8. Node limit and grants.
  if (bundle) tree->node_limit = std::max<std::uint64_t>(options.script_limits.node_limit, 1);
  tree->grants = grants;
  // 9. Image loading, for this thread.
  auto app_id = app_id_of(options.app);
  {
    qev_core::canvas::ImageLoaderContext images;
    images.grants = grants;
    if (options.assets) {
      images.asset_location = options.assets->location();
      images.asset_resolver = options.assets;
    }
    if (options.image_cache_input)
      if (auto where = options.image_cache_input(app_id)) images.disk_cache = open_image_cache(where->first, where->second);
    qev_core::canvas::image_loader_install(std::move(images));
  }
  // 10. Storage of the tree's reactive runtime.
  if (auto storage = app_storage(options.storage, options.data_folder, app_id))
    qev_core::reactive::set_storage(*tree->runtime, storage->storage());
  // 12. Environment.
  {
    auto env = options.environment;
    apply_environment_to_tree(*tree, env);
    // Viewport offsets, two floats, mark metrics changed only when they differ.
    if (floats_differ(options.viewport_offsets, tree->viewport_offsets, 2)) {
      std::memcpy(tree->viewport_offsets, options.viewport_offsets, sizeof tree->viewport_offsets);
      tree->window_metrics_changed = true;
    }
    apply_insets(*tree, env);
    env.window_size[0] = options.window_size[0];
    env.window_size[1] = options.window_size[1];
    // The record with overrides applied and the window size set is kept in options for later use
    // in script_start.
    options.environment = env;
    qev_core::core::set_environment(*tree, env);
  }
  // 13. Task runtime.
  TaskRuntimeHandle tasks = options.tasks ? *options.tasks : tasks_runtime_handle();
  tree->tasks->set_runtime(tasks);
  // Sets this thread's current tasks runtime, read back by current_tasks_runtime.
  t_current_tasks = tasks;
  auto app_info = app_info_of(options.app);
  // 14. Native app set-up.
  if (auto* native = std::get_if<NativeApp>(&options.app)) {
    if (native->base_theme) qev_core::core::core_tree_set_base_theme(*tree, *native->base_theme);
    if (native->colour_scheme) qev_core::core::set_colour_scheme(*tree, *native->colour_scheme);
    for (const auto& font : native->fonts) {
      // A null font entry is passed as empty bytes, so it is reported as a font failure like any
      // other.
      if (auto r = qev_core::core::add_font(*tree, font ? *font : std::vector<std::uint8_t>{}); !r) {
        QEV_ERROR(kEngine, "font failed: {}", r.error());
        report_font_failure(*ui, nullptr, r.error());
      }
    }
  }
  // 15. Fonts of the UI sets.
  for (const auto& set : options.ui_sets)
    for (const auto& family : set.font_families())
      for (const auto& face : family.faces) {
        // Only faces whose names_asset equals 1 are loaded from the asset source here.
        if (face.names_asset != 1) continue;
        std::optional<std::string> error;
        // A load or add failure is logged and shown with the asset name in front, and the start
        // goes on.
        if (auto bytes = load_font_file(options.assets.get(), face.asset_name); !bytes) error = bytes.error();
        else if (auto added = qev_core::core::add_font(*tree, bytes.value()); !added) error = added.error();
        if (!error) continue;
        auto text = fmt::format("{}: {}", face.asset_name, *error);
        QEV_ERROR(kEngine, "font failed: {}", text);
        report_font_failure(*ui, app_info, text);
      }
  // 16. Wakers and early messages.
  {
    EngineWaker waker{sender};
    tree->tasks->set_notify([waker] { waker.wake(); });
    qev_core::runtime::call_queue_set_waker(*calls, std::make_shared<std::function<void()>>([waker] { waker.wake(); }));
  }
  std::vector<EngineMessage> deferred;
  while (auto m = receiver.try_recv()) {
    // Early theme overrides go to the tree now, so the theme captured below and the script's first
    // update_theme include them; all other messages wait until the app is mounted.
    if (auto* t = std::get_if<ThemeOverrideMessage>(&*m)) qev_core::core::core_tree_set_theme_override(*tree, std::move(t->tokens));
    else deferred.push_back(std::move(*m));
  }
  // 17. State assembly.
  auto start_time = mono_now();
  EngineState state;
  state.tasks = tasks;
  state.grants = grants;
  state.resources.mailbox = resource_mailbox(sender);
  state.resources.grants = grants;
  state.resources.assets = options.assets;
  state.resources.net = options.net;
  if (tasks.scheduler)
    state.resources.spawn_blocking = [tasks](std::function<void()> job) { spawn_blocking(tasks, std::move(job)); };
  state.theme = tree->applied_theme;
  state.tree = std::move(tree);
  state.environment_overrides = options.environment_overrides;
  state.host_link = options.host_link;
  state.perf_logging = options.perf_logging;
  // attach_engine sends the kept host events into this engine's own queue, where step 19 picks
  // them up.
  state.host.emplace(attach_engine(options.host_link, host_engine_link(sender, StopMessage{}), unread_host_events(&receiver)));
  state.last_collection = mono_now();
  state.last_activity = mono_now();
  state.ui = ui;
  state.calls = calls;
  state.font_source = options.assets;
  state.text = std::move(text);
  state.mock_clock = options.mock_clock;
  state.window_size[0] = options.window_size[0];
  state.window_size[1] = options.window_size[1];
  state.sender = std::move(sender);
  // 18. Mount the app.
  std::uint64_t eval_time = 0;
  if (auto* native = std::get_if<NativeApp>(&options.app)) {
    qev_core::core::mount_root(*state.tree, native->root);
  } else {
    auto t = script_start(state, options, std::get<AppBundle>(options.app), std::move(port), stop_flag);
    // When no script host can be made the start fails and engine_loop ends without a loop.
    if (!t) return std::nullopt;
    eval_time = *t;
  }
  // 19. Messages that waited for the app.
  std::vector<EngineMessage> after_first_frame;
  auto take = [&](EngineMessage m) {
    // Clock messages are held until after the first frame; all others are dispatched now, and a
    // Stop ends the start.
    if (std::holds_alternative<ClockAdvanceMessage>(m) || std::holds_alternative<ClockSettleMessage>(m)) {
      after_first_frame.push_back(std::move(m));
      return true;
    }
    return dispatch_event(state, std::move(m));
  };
  for (auto& m : deferred)
    if (!take(std::move(m))) return std::nullopt;
  while (auto m = receiver.try_recv())
    if (!take(std::move(*m))) return std::nullopt;
  // 20-22. The first frame.
  if (state.script) state.script->run_jobs();
  // The first frame gets no per-turn timing; with perf logging its eval and total times are logged
  // instead.
  finish_pass(state, std::nullopt, {}, true, start_time, eval_time);
  // 23. Messages that waited for the first frame.
  for (auto& m : after_first_frame)
    if (!handle_engine_message(state, std::move(m), receiver)) return std::nullopt;
  return state;
}

// ---- The loop ----

std::optional<MonoTime> collection_deadline(const EngineState& state) {
  // A collection waits for 300 ms without activity, at least 1 s after the last one, but no more
  // than 5 s after it. Example: last collection at 0 and last activity at 200 ms gives
  // max(min(500, 5000), 1000) = 1000 ms.
  if (!state.script || !state.collection_wanted) return std::nullopt;
  using std::chrono::milliseconds;
  auto a = mono_add(state.last_activity, milliseconds(300));
  auto b = mono_add(state.last_collection, milliseconds(5000));
  auto c = mono_add(state.last_collection, milliseconds(1000));
  return std::max(std::min(a, b), c);
}

namespace {
// An engine-clock instant as a point of the monotonic clock the channel waits on.
MonoTime to_mono(Instant at) {
  auto now_engine = qev_core::clock_instant_now();
  auto now_mono = mono_now();
  // Instants already past map to now, so the wait below returns at once.
  if (at <= now_engine) return now_mono;
  auto d = qev_core::instant_since(at, now_engine);
  constexpr std::uint64_t kFarSecs = 100ull * 365 * 24 * 3600;
  // Deadlines over 100 years away are capped so the addition to the monotonic clock stays in
  // range.
  if (d.secs > kFarSecs) return now_mono + std::chrono::seconds(kFarSecs);
  return now_mono + std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos);
}
}  // namespace

bool engine_turn(EngineState& state, EngineReceiver& receiver) {
  auto deadline = collection_deadline(state);
  // Under a mock clock engine timers do not set a wait deadline; time moves only through clock
  // messages.
  if (!state.mock_clock)
    if (auto timers = next_deadline(state)) {
      auto t = to_mono(*timers);
      if (!deadline || t < *deadline) deadline = t;
    }
  std::optional<EngineMessage> message;
  if (deadline) {
    winlayer::RecvError why{};
    message = receiver.recv_until(*deadline, &why);
    // A timeout yields no message and the turn still runs periodic work; only a disconnected
    // channel ends the loop.
    if (!message && why == winlayer::RecvError::Disconnected) return false;
  } else {
    // With no deadline the turn blocks until a message arrives; a closed channel ends the loop.
    message = receiver.recv();
    if (!message) return false;
  }
  std::optional<MonoTime> turn_start;
  if (state.frame_stats) turn_start = mono_now();
  if (message) {
    if (!handle_engine_message(state, std::move(*message), receiver)) return false;
    // Every message already queued is handled before periodic work, so one pass covers them all.
    while (auto m = receiver.try_recv())
      if (!handle_engine_message(state, std::move(*m), receiver)) return false;
  }
  periodic_work(state);
  if (turn_start && state.frame_stats) {
    auto elapsed = to_duration(mono_now() - *turn_start);
    auto stats = std::exchange(state.turn_stats, TurnStats{});
    record_turn(*state.frame_stats, elapsed);
    if (stats.ops != 0 || stats.items != 0) {
      // The turn's time outside script work; zero when the script took longer.
      stats.native = qev_core::instant_since(qev_core::Instant{elapsed.secs, elapsed.nanos},
                                             qev_core::Instant{stats.script.secs, stats.script.nanos});
      record_turn_stats(*state.frame_stats, stats);
    }
  }
  if (receiver.pending() == 0)
    if (auto due = collection_deadline(state); due && mono_now() >= *due) {
      auto t0 = mono_now();
      state.script->collect_garbage();
      if (state.perf_logging) QEV_INFO(kPerf, "gc: {}µs", whole_micros(mono_now() - t0));
      state.last_collection = mono_now();
      // Collection is wanted again only once something sets the flag anew.
      state.collection_wanted = false;
      if (auto batch = settle(state)) state.ui->apply_updates(std::move(*batch));
    }
  return true;
}

void engine_loop(EngineStart start) {
  winlayer::stop_on_fatal([&] {
    auto receiver = std::move(start.receiver);
    {
      // The text measurement service, before anything that measures.
      auto text = qev_core::text::text_service_new(std::move(start.text.font_source), start.text.pointer);
      // A clock without a mock is the monotonic clock. Declared after the text service and
      // before the state, so the state goes first and the previous clock returns before the
      // receiving end is let go.
      auto clock = qev_core::clock_install(qev_core::Clock{start.options.mock_clock});
      // The state is destroyed when the inner block ends, before the clock it was declared after
      // and before the receiver is closed.
      auto state = engine_start(std::move(start.options), start.ui, std::move(start.sender), receiver, start.stop,
                                std::move(text));
      if (state)
        while (engine_turn(*state, receiver)) {
        }
    }
    // Closing the receiving end comes last, after the state and the clock are gone.
    receiver.close();
  });
}

}  // namespace qev_engine
