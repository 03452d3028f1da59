// The engine's layer around the script host: error reports through the source maps, hot
// updates, the bundle's units, and plain forwards; the engine reaches the script only here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qev-core/src/core/tree.h"
#include "qev-engine/src/dev_folders.h"
#include "qev-engine/src/error.h"
#include "qev-engine/src/resources.h"
#include "qev-engine/src/source_map.h"
#include "qev-js/src/host.h"
#include "qev-js/src/pending_calls.h"

namespace qev_engine {

class EngineUiHandle;

struct HotUpdate {
  std::string name;
  std::string code;
  std::shared_ptr<const std::string> source_map;
};

// A unit of the bundle or a chunk's answer: 0 code as bytes, 1 code as text, 2 a refusal.
struct ScriptUnit {
  std::uint8_t kind = 1;
  std::string code;
  std::string name;
  std::shared_ptr<const std::string> source_map;
};

class EngineScript {
 public:
  EngineScript(std::shared_ptr<const AppInfo> app_info, std::shared_ptr<bool> tree_request,
               std::shared_ptr<Symbolicator> symbolicator, std::shared_ptr<std::atomic<bool>> stopping,
               std::unique_ptr<qev_js::ScriptHost> host)
      : app_info_(std::move(app_info)),
        tree_request_(std::move(tree_request)),
        symbolicator_(std::move(symbolicator)),
        stopping_(std::move(stopping)),
        host_(std::move(host)) {}

  void report_error(EngineUiHandle& ui, EngineErrorKind kind, std::string_view title, std::string_view message);
  void hot_update(HotUpdate update, EngineUiHandle& ui);
  void load_unit(ScriptUnit unit);
  void collect_tree_ops(std::vector<qev_core::core::TreeOp>& list);

  // Forwards.
  void deliver_event(std::uint32_t node, std::uint8_t kind, qev_core::core::EventPayload payload);
  void deliver_frame() { host_->run_frame_callbacks(); }
  void deliver_answers(std::vector<qev_core::core::UiAnswer> answers) { host_->deliver_answers(std::move(answers)); }
  void update_environment(const qev_core::element::Environment& env);
  void update_theme(qev_core::core::SharedThemeTokenSet tokens, qev_core::core::SharedThemeTokenSet override_);
  void set_theme(qev_core::core::SharedThemeTokenSet tokens);
  void deliver_host_event(const std::string& name, nlohmann::json params) {
    host_->deliver_host_event(name, std::move(params));
  }
  void deliver_host_answer(std::uint64_t call, std::variant<nlohmann::json, std::string> result) {
    host_->settle_host_call(call, std::move(result));
  }
  // The script's fetches as resource operations; their answers and refusals.
  void take_resource_ops(std::vector<ScriptResourceOp>& list);
  void deliver_resource_event(std::uint32_t id, ResourceEvent event);
  void deliver_refusal(std::uint32_t id, const std::string& message, const std::string& url);
  std::vector<std::string> take_font_requests();
  std::vector<std::string> take_chunk_requests();
  void render_list_items(std::uint32_t list, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
    host_->render_list_items(list, ranges);
  }
  void end_list_pass() { host_->end_list_pass(); }
  void deliver_message(nlohmann::json record);
  void stop_with(const std::string& message) { host_->stop(message); }
  bool has_pending_work() const { return host_->has_ready_callbacks(); }
  std::optional<qev_core::Instant> next_timer_deadline() { return host_->next_deadline(); }
  void run_due_timers(qev_core::Instant now) { host_->fire_timers(now); }
  // Settles the native calls whose futures woke the engine, runs the callbacks that became
  // ready and the work handed to the engine thread, then drains the script's jobs.
  void run_jobs();
  bool wants_frame() const { return host_->frame_callbacks_pending(); }
  std::optional<std::string> take_stop_reason() const { return host_->stop_reason(); }
  void collect_garbage();

  winlayer::Result<void, std::string> evaluate_source(const std::string& text) { return host_->load_bundle_source(text); }
  winlayer::Result<void, std::string> evaluate_packaged(const std::string& bytes);

  const std::shared_ptr<Symbolicator>& symbolicator() const { return symbolicator_; }
  qev_js::ScriptHost& host() { return *host_; }

 private:
  std::shared_ptr<const AppInfo> app_info_;
  std::shared_ptr<bool> tree_request_;
  std::shared_ptr<Symbolicator> symbolicator_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  std::unique_ptr<qev_js::ScriptHost> host_;
  // Chunk loads taken out together with the font requests, until chunks are asked for.
  std::vector<std::string> chunk_loads_;
};

// The closures the script start gives the host. Measuring an empty text gives zero without
// asking the service.
qev_js::MeasureText measure_text_callable(std::function<qev_js::TextExtent(const std::string&, double)> service);
// The callable over the engine's text service (none measures nothing).
qev_js::MeasureText measure_text_with(std::shared_ptr<qev_core::text::TextService> service);
// The development folders as the host keeps them.
qev_js::AppTexts app_texts_of(const DevFolders& folders);
void report_uncaught_exception(const std::atomic<bool>& stopping, const Symbolicator& symbolicator,
                               EngineUiHandle& ui, const std::shared_ptr<const AppInfo>& app_info,
                               const std::string& text);
void report_unhandled_rejection(const std::atomic<bool>& stopping, const Symbolicator& symbolicator,
                                const std::string& text);

}  // namespace qev_engine
