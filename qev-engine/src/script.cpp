/*
 * Connects the engine to the script host. Errors pass through the symbolicator before being logged
 * and, for reported errors and uncaught exceptions, shown on the UI, unless the stopping flag is
 * set. Hot updates and bundle units register their source maps before their code runs, so failures
 * of that code are already rewritten. The script's HTTP requests are turned into
 * `ScriptRequestStart` operations, and resource events and refusals are turned back into host
 * responses and data. The host's load requests are split into fonts, returned at once, and chunks,
 * held until the engine asks for chunks.
 */
#include "qev-engine/src/script.h"

#include "qev-engine/src/lib.h"
#include "qev-core/src/element/ambient.h"
#include "qev-js/src/hot.h"
#include "winlayer/src/log.h"
#include "winlayer/src/overload.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace qev_engine {

namespace {
// The log target of the hot-update timing line.
constexpr const char* kImp = "qev_engine::script::imp";
}

void EngineScript::report_error(EngineUiHandle& ui, EngineErrorKind kind, std::string_view title,
                                std::string_view message) {
  // Once stopping is set, errors are neither logged nor shown.
  if (stopping_->load()) return;
  // The symbolicator holds the maps added by `hot_update` and `load_unit`.
  std::string rewritten = symbolicator_->symbolicate(std::string(message));
  QEV_ERROR("js", "{}: {}", title, rewritten);
  ui.show_error_value(with_app_info(engine_error(kind, rewritten), app_info_));
}

void report_uncaught_exception(const std::atomic<bool>& stopping, const Symbolicator& symbolicator,
                               EngineUiHandle& ui, const std::shared_ptr<const AppInfo>& app_info,
                               const std::string& text) {
  if (stopping.load()) return;
  std::string rewritten = symbolicator.symbolicate(text);
  QEV_ERROR("js", "uncaught exception: {}", rewritten);
  ui.show_error_value(with_app_info(engine_error(EngineErrorKind::UncaughtException, rewritten), app_info));
}

qev_js::MeasureText measure_text_callable(std::function<qev_js::TextExtent(const std::string&, double)> service) {
  // The closure owns the service. Empty text or a null service returns a default `TextExtent`
  // without calling anything.
  return [service = std::move(service)](const std::string& text, double size) -> qev_js::TextExtent {
    if (text.empty() || !service) return {};
    return service(text, size);
  };
}

qev_js::MeasureText measure_text_with(std::shared_ptr<qev_core::text::TextService> service) {
  // A null service yields the callable that measures nothing.
  if (!service) return measure_text_callable(nullptr);
  return measure_text_callable([service = std::move(service)](const std::string& text, double size) {
    auto extent = qev_core::text::measure_text(*service, text, size);
    return qev_js::TextExtent{extent.width, extent.height};
  });
}

qev_js::AppTexts app_texts_of(const DevFolders& folders) {
  qev_js::AppTexts texts;
  // An absent folder leaves its text at its default.
  if (folders.dev_app_folder) texts.dev_app_folder = folders.dev_app_folder->string();
  if (folders.home_folder) texts.home_folder = folders.home_folder->string();
  return texts;
}

void report_unhandled_rejection(const std::atomic<bool>& stopping, const Symbolicator& symbolicator,
                                const std::string& text) {
  if (stopping.load()) return;
  // Unlike uncaught exceptions, unhandled rejections are only logged and never shown on the UI.
  QEV_ERROR("js", "unhandled rejection: {}", symbolicator.symbolicate(text));
}

void EngineScript::hot_update(HotUpdate update, EngineUiHandle& ui) {
  // The map goes in first, so that a failure of the new code is already reported through it.
  if (update.source_map) symbolicator_->add(update.name, update.source_map);
  // The time covers only the host's module swap, not the source-map registration.
  auto t0 = std::chrono::steady_clock::now();
  auto result = qev_js::hot_update_module(*host_, update.name, update.code);
  if (!result) {
    report_error(ui, EngineErrorKind::HotUpdate, "hot update failed", result.error());
  } else if (result.value()) {
    QEV_INFO(kImp, "hot update applied in {}µs", whole_micros(std::chrono::steady_clock::now() - t0));
  } else {
    ui.reload_needed();
  }
}

void EngineScript::load_unit(ScriptUnit unit) {
  // For a refusal, `code` carries the refusal text, and no source map is registered.
  if (unit.kind == 2) {
    host_->fail_chunk(unit.name, unit.code);
    return;
  }
  if (unit.source_map) symbolicator_->add(unit.name, unit.source_map);
  host_->deliver_chunk(unit.name, std::move(unit.code));
}

void EngineScript::collect_tree_ops(std::vector<qev_core::core::TreeOp>& list) {
  host_->take_tree_ops(list);
  // The shared flag is cleared after one op is appended, so each time it is set adds the op only
  // once, after the host's own ops.
  if (*tree_request_) {
    *tree_request_ = false;
    qev_core::core::TreeOp op;
    op.kind = qev_core::core::TreeOpKind::Prop;
    op.node = 1;
    op.prop = 4;
    list.push_back(std::move(op));
  }
}

void EngineScript::update_environment(const qev_core::element::Environment& env) {
  host_->update_environment(env);
}

void EngineScript::deliver_event(std::uint32_t node, std::uint8_t kind, qev_core::core::EventPayload payload) {
  host_->deliver_engine_event(qev_core::core::NodeEvent{kind, node, std::move(payload)});
}

void EngineScript::deliver_message(nlohmann::json record) {
  host_->deliver_engine_event(qev_core::core::ScriptEvent{std::move(record)});
}

void EngineScript::set_theme(qev_core::core::SharedThemeTokenSet tokens) {
  // Null token sets are ignored, so the host keeps its current theme.
  if (tokens) host_->set_theme_tokens(std::move(tokens));
}

void EngineScript::update_theme(qev_core::core::SharedThemeTokenSet tokens, qev_core::core::SharedThemeTokenSet) {
  // The script reads the applied theme, which already holds the override.
  set_theme(std::move(tokens));
}

void EngineScript::take_resource_ops(std::vector<ScriptResourceOp>& list) {
  std::vector<qev_js::ScriptHttpRequest> requests;
  host_->take_http_requests(requests);
  for (auto& r : requests) {
    ResourceRequest request;
    request.method = std::move(r.method);
    request.url = std::move(r.url);
    request.headers = std::move(r.headers);
    // A request without a body leaves the default body.
    if (r.body) request.body = Bytes(std::move(*r.body));
    list.push_back(ScriptRequestStart{r.id, std::move(request)});
  }
}

void EngineScript::deliver_resource_event(std::uint32_t id, ResourceEvent event) {
  // Each event kind maps to one host call. Heads become responses, chunks become non-final data,
  // an end becomes empty final data, and an error becomes a failed response with its text.
  std::visit(winlayer::Overload{
                 [&](ResponseHead& head) {
                   host_->deliver_http_response(id, qev_js::ScriptHttpResponse{head.status, std::move(head.status_text),
                                                                               std::move(head.url),
                                                                               std::move(head.headers), head.redirected});
                 },
                 [&](ResourceChunk& chunk) { host_->deliver_http_data(id, std::move(chunk.bytes), false); },
                 [&](ResourceEnd&) { host_->deliver_http_data(id, {}, true); },
                 [&](ResourceError& error) { host_->deliver_http_response(id, std::move(error.text)); },
                 // The script's bodies are whole; it is never asked for more.
                 [&](BodyWanted&) {},
             },
             event);
}

void EngineScript::deliver_refusal(std::uint32_t id, const std::string& message, const std::string&) {
  // A refusal reaches the script the same way as a `ResourceError`: as a failed response carrying
  // the message.
  host_->deliver_http_response(id, message);
}

std::vector<std::string> EngineScript::take_font_requests() {
  std::vector<qev_js::LoadRequest> loads;
  host_->take_load_requests(loads);
  std::vector<std::string> fonts;
  // One pass over the host's load requests puts non-font loads into `chunk_loads_`, which holds
  // them until `take_chunk_requests` is called.
  for (auto& l : loads)
    (l.kind == qev_js::LoadRequest::Font ? fonts : chunk_loads_).push_back(std::move(l.name));
  return fonts;
}

std::vector<std::string> EngineScript::take_chunk_requests() {
  // `exchange` empties the stored list. Stored chunk loads come before those the host reports
  // directly.
  auto names = std::exchange(chunk_loads_, {});
  for (auto& n : host_->take_chunk_requests()) names.push_back(std::move(n));
  return names;
}

void EngineScript::run_jobs() {
  host_->poll_tasks();
  if (host_->has_ready_callbacks()) host_->run_ready_callbacks();
  std::vector<qev_js::ContextQueueEntry> work;
  host_->take_context_queue(work);
  // Empty queue entries are skipped rather than called.
  for (auto& w : work)
    if (w) w();
  // Runs last so that jobs queued by the callbacks and work above are drained in the same call.
  host_->drain_entry();
}


void EngineScript::collect_garbage() {
  // With no context there is nothing to collect. Otherwise a collection runs over the context's
  // whole runtime.
  if (auto* ctx = host_->context()) JS_RunGC(JS_GetRuntime(ctx));
}

winlayer::Result<void, std::string> EngineScript::evaluate_packaged(const std::string& bytes) {
  // The host takes bytecode as a byte vector, so the string's bytes are copied into one.
  return host_->load_bundle_bytecode(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace qev_engine
