// The core node tree of one window: node slots behind an id map, the tree operations the
// script sends, the frame update that produces the view tree's records, and the tree-wide
// state the engine drives (theme, UI set, environment, components and their commands).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qev-core/src/core/component_requests.h"
#include "qev-core/src/core/components.h"
#include "qev-core/src/core/event.h"
#include "qev-core/src/core/layout_animation.h"
#include "qev-core/src/core/list.h"
#include "qev-core/src/core/node_prop.h"
#include "qev-core/src/core/resource.h"
#include "qev-core/src/core/theme.h"
#include "qev-core/src/core/update.h"
#include "qev-core/src/element/ambient.h"
#include "qev-core/src/element/style.h"
#include "qev-core/src/element/task_executor.h"
#include "qev-core/src/element/ui_set.h"
#include "qev-core/src/reactive/runtime.h"
#include "qev-core/src/reactive/signal.h"
#include "qev-core/src/text/service.h"
#include "winlayer/src/result.h"

namespace qev_core::core {

// ---- Platform requests ----

struct TokensRequest {
  SharedThemeTokenSet tokens;
};
struct OpenUrlRequest {
  std::uint32_t id = 0;
  std::string url;
};
struct LayoutAnimationRequest {
  LayoutAnimation animation;
};
struct ColourSchemeRequest {
  std::uint8_t scheme = 0;
};
using PlatformRequest =
    std::variant<FocusRequest, BlurRequest, ScrollToRequest, LayoutAnimationRequest, ReloadRequest, GoBackRequest,
                 GoForwardRequest, StopLoadingRequest, InjectJavaScriptRequest, PostMessageRequest, SendInputRequest,
                 SeekRequest, ScrollToIndexRequest, ZoomToRequest, ScrollToEndRequest, TokensRequest,
                 SetJsResponderRequest, ClearJsResponderRequest, SetSelectionRequest, OpenUrlRequest, NativeRequest,
                 ColourSchemeRequest>;
std::string debug_text(const PlatformRequest& request);

struct OutgoingRequest {
  NodeId target = 0;
  PlatformRequest request;
};

// ---- Tree operations ----

struct UnknownNode { NodeId id; };
struct DuplicateNode { NodeId id; };
struct NotAChild { NodeId id; };
struct BadAnchor { NodeId id; };
struct Cycle { NodeId id; };
struct TooManyNodes { std::uint64_t count; };
struct IdOutOfRange { NodeId id; };
using TreeError = std::variant<UnknownNode, DuplicateNode, NotAChild, BadAnchor, Cycle, TooManyNodes, IdOutOfRange>;
// The variant name and its value in parentheses: "UnknownNode(5)".
std::string debug_text(const TreeError& error);

// Ids the id map can hold; others are out of range.
inline constexpr NodeId kMaxNodeId = 0x00FFFFFF;

// Release frees a node that the script no longer holds once it is out of the tree.
enum class TreeOpKind : std::uint8_t {
  Create = 1,
  Insert = 2,
  Remove = 3,
  SetStyle = 4,
  SetProp = 5,
  Listen = 6,
  Release = 7,
  Prop = 30,
  Platform = 31,
  Call = 32,
};

struct TreeOp {
  TreeOpKind kind = TreeOpKind::Prop;
  NodeId node = 0;
  NodeId parent = 0;  // Insert: the new parent
  NodeId anchor = 0;  // Insert: the sibling to insert before, 0 = at the end
  std::uint8_t node_kind = 0;  // Create
  std::uint8_t prop = 0;       // Prop
  std::optional<nlohmann::json> value;
  std::optional<PlatformRequest> request;                // Platform
  std::function<void(std::string error)> answer;  // Call: answered when the call cannot run
  std::shared_ptr<const element::ComputedStyle> style;  // SetStyle, with the entries that made it
  std::vector<element::StyleBuilderEntry> style_entries;
  std::optional<NodeProp> native_prop;  // SetProp
  std::uint8_t event = 0;               // Listen: the EventKind
  bool listen = false;                  // Listen: deliver (true) or stop
};

// ---- Nodes ----

struct ClassState {
  SharedClassSet set;
  std::uint16_t dependency_bits = 0;
  bool depends_on_font = false;
  std::vector<std::uint8_t> env_entries;  // entry kinds
};

struct ScrollState {
  float offset[2] = {};
  std::optional<std::pair<float, float>> content_size;
  float zoom_scale = 1.0f;
  float throttle_ms = 0;
};

struct ScrollBar {
  bool present = false;
  float values[6] = {};
};

struct InsetRecord {
  bool present = false;
  float insets[4] = {};
  float width = 0, height = 0;
  std::optional<float> value;
};

struct OverlayRecord {
  std::uint32_t placement = 0xFFFFFFFF;
};

inline constexpr std::uint32_t kFlagScrollEvents = 1u << 1;
inline constexpr std::uint8_t kNodeText = 1;
inline constexpr std::uint8_t kNodeTextBlock = 7;
inline constexpr std::uint8_t kNodeTooltip = 17;
inline constexpr std::uint32_t kNoSlot = 0xFFFFFFFF;

// What a node holds besides its parts: a content kind and, for kind 7, a count.
struct NodeContent {
  std::uint8_t kind = 0;
  std::uint32_t count = 0;
  bool operator==(const NodeContent&) const = default;
};

struct CoreNode {
  bool vacant = false;
  NodeId id = 0;
  std::uint8_t kind = 0;
  std::uint32_t flags = 0;
  std::uint32_t parent = kNoSlot;
  std::vector<std::uint32_t> children;  // slots
  std::optional<ClassState> class_state;
  std::unique_ptr<ScrollState> scroll;
  std::unique_ptr<ListRecord> list;
  std::optional<ScrollBar> scroll_bar;
  std::optional<InsetRecord> insets;
  float laid_out[2] = {};
  std::uint8_t interaction = 0;
  bool overlay_flag = false;
  std::optional<OverlayRecord> overlay;
  bool excluded = false;
  bool measure_again = false;
  bool relayout = false;
  std::optional<std::pair<std::string, std::uint32_t>> text_input;
  std::map<std::uint8_t, nlohmann::json> props;
  std::shared_ptr<const element::ComputedStyle> style;
  std::vector<element::StyleBuilderEntry> style_entries;
  std::vector<NodeProp> native_props;  // one per prop (custom props: one per name)
  std::uint64_t listened[2] = {};      // bit k: EventKind k is delivered
  NodeContent content;
};

struct ClassEntry {
  std::string classes;
  SharedClassSet own;
  SharedClassSet inherited;
};

struct OverlayEntry {
  std::uint32_t content_state = 0;
  NodeId content = 0;
  NodeId placed = 0;
};

// ---- Components ----

struct ComponentInstance {
  std::optional<std::string> classes;
  std::vector<std::string> extra_classes;
  std::uint16_t dependency_bits = 0;
  NodeId root = 0;
  std::vector<std::uint32_t> hosted;  // ids of hosted components
};

struct TaskHandle {
  std::weak_ptr<element::TaskExecutor> executor;
  std::uint64_t id = 0;
  bool detached = false;
};

struct ViewRecord {
  std::vector<NodeId> first, second;  // 0 = an empty place
  std::vector<std::shared_ptr<void>> shared_parts;
  std::optional<TaskHandle> task;
  std::shared_ptr<void> wake_cell;
};

// A component command queued on the tree's runtime for one node.
using NodeCommand = std::function<void(struct CoreTree& tree, NodeId node)>;

struct OpenUrlAnswer {
  std::optional<std::uint32_t> value;
  std::function<void()> waker;
};

struct ListRequest {
  NodeId list = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
};

struct NodeEvent {
  std::uint8_t kind = 0;
  NodeId node = 0;
  EventPayload payload;
};
struct TreeEvent {
  std::uint32_t a = 0, b = 0;
  std::shared_ptr<void> record;
};
struct ScriptEvent {
  nlohmann::json record;
};
using QueuedEvent = std::variant<NodeEvent, TreeEvent, ScriptEvent>;

struct FrameWaiter {
  std::optional<Instant> woken_at;
};

struct FontRegistry {
  std::vector<std::vector<std::uint8_t>> fonts;
};

struct CoreTree {
  // Nodes.
  std::vector<CoreNode> nodes;
  std::vector<std::uint32_t> free_slots;
  std::vector<std::uint32_t> id_map;  // NodeId -> slot + 1, 0 = none
  std::uint32_t root_slot = 0;
  std::uint64_t live_nodes = 0;
  std::uint64_t node_limit = 200'000;
  std::vector<std::uint32_t> dirty;
  std::vector<std::pair<std::uint32_t, NodeId>> class_reresolve;
  std::vector<EngineUpdate> pending_updates;  // the frame update's output so far
  float root_size[2] = {};

  // Services.
  std::unique_ptr<reactive::ReactiveRuntime> runtime = reactive::reactive_runtime_new();
  std::shared_ptr<element::TaskExecutor> tasks = std::make_shared<element::TaskExecutor>();
  std::shared_ptr<void> call_queue;
  std::shared_ptr<const void> grants;
  std::shared_ptr<void> storage;
  std::shared_ptr<void> hooks[3];
  FontRegistry fonts;
  std::shared_ptr<text::TextService> text;  // the engine's; none in trees made without one
  element::Environment environment = element::environment_default();

  // Window state.
  float text_scale = 1.0f;
  bool dark = false;
  std::uint8_t colour_scheme = 0;
  std::uint8_t appearance[3] = {};
  float viewport_offsets[2] = {};
  float insets[4] = {};
  bool window_metrics_changed = false;
  // The node whose focus bit is set; `focus_changed` marks each change of it.
  std::optional<NodeId> focused;
  bool focus_changed = false;
  std::optional<LayoutAnimation> layout_animation;

  // UI set, theme and classes.
  element::UiSet ui_set;
  SharedThemeTokenSet base_theme = std::make_shared<const ThemeTokenSet>();
  SharedThemeTokenSet theme_override;
  SharedThemeTokenSet applied_theme = base_theme;
  std::optional<std::uint32_t> default_font_family;
  ClassCache class_cache;
  std::map<std::pair<const ClassSet*, const ClassSet*>, std::pair<std::pair<SharedClassSet, SharedClassSet>, SharedClassSet>>
      merge_cache;
  std::unordered_map<std::uint32_t, ComponentInstance> components;
  std::map<NodeId, ClassEntry> class_entries;
  std::map<NodeId, OverlayEntry> overlays;

  // Component tables, keyed by component id.
  std::unordered_map<std::uint32_t, ViewRecord> view_records;
  std::unordered_map<std::uint32_t, std::shared_ptr<void>> host_handles;
  std::unordered_map<std::uint32_t, std::uint32_t> containers;
  std::unordered_map<std::uint32_t, std::shared_ptr<void>> component_objects;
  std::unordered_map<std::uint32_t, reactive::OptionalHandle> reactive_handles;
  std::unordered_map<std::uint32_t, nlohmann::json> component_props;
  std::unordered_map<std::uint32_t, std::uint32_t> slot_owners;  // slot component -> owner
  std::unordered_map<NodeId, std::uint32_t> node_owner;         // node -> owning component
  std::unordered_map<std::uint32_t, bool> update_pending;      // component -> pending flag
  std::vector<std::uint32_t> pending_component_updates;
  PendingAnswers pending_answers;

  // Outgoing buffers.
  std::vector<OutgoingRequest> platform_requests;
  std::vector<ListRequest> list_requests;
  // The virtual lists' list-item requests still to render, apart from the outgoing buffer so
  // that the engine can take them a few at a time; `pending_list_work` counts them.
  std::vector<ListRequest> list_work;
  std::uint64_t pending_list_work = 0;
  std::vector<QueuedEvent> queued_events;
  std::vector<std::pair<std::uint32_t, std::string>> open_url_requests;
  std::unordered_map<std::uint32_t, std::shared_ptr<OpenUrlAnswer>> open_url_answers;
  std::uint32_t next_open_url_id = 1;
  std::vector<std::shared_ptr<FrameWaiter>> frame_waiters;
  std::vector<NodeId> kept_for_next_frame;
  // The list nodes that the last `core_tree_keep_rows` gave rows to keep, ascending.
  std::vector<std::uint32_t> kept_row_lists;
  NodeResources resources;
};

// A tree with its root node (id 1) sized to the window, measuring text with `text`.
std::unique_ptr<CoreTree> core_tree_new(std::shared_ptr<text::TextService> text, float width, float height);

// The slot of a live node, or none; an id map entry naming a vacant slot is fatal.
std::optional<std::uint32_t> node_slot(const CoreTree& tree, NodeId id);
CoreNode* node_by_id(CoreTree& tree, NodeId id);

winlayer::Result<void, TreeError> apply_op(CoreTree& tree, TreeOp op);
// Answers every queued native call among `remaining` with "the script stopped before the
// call ran" and releases the rest.
void fail_pending_calls(std::vector<TreeOp> remaining);
// Queues list-item requests of a virtual list as pending list work.
void queue_list_work(CoreTree& tree, ListRequest request);
// Every list that shows one of the nodes (or an ancestor of one) in a row keeps that row
// bound; only the innermost such list counts, and lists named last time but not now keep
// none.
void core_tree_keep_rows(CoreTree& tree, const std::vector<NodeId>& ids);
// Appends the next `count` pending list-item requests to `out`, oldest first.
void take_list_requests(CoreTree& tree, std::size_t count, std::vector<ListRequest>& out);
// The frame update: the records produced since the last call, or none.
std::optional<std::vector<EngineUpdate>> core_tree_settle(CoreTree& tree);

winlayer::Result<void, std::string> add_font(CoreTree& tree, const std::vector<std::uint8_t>& bytes);
void mount_root(CoreTree& tree, const std::function<void(CoreTree&)>& root);

// Environment and appearance.
void core_tree_collect_font_dependents(CoreTree& tree, std::uint32_t slot);
void core_tree_remeasure_text(CoreTree& tree);
// The full re-resolution pass: every node's classes resolved again, its text measured
// again and the node laid out again.
void relayout_all(CoreTree& tree);
void set_appearance(CoreTree& tree, std::uint32_t packed);
void set_colour_scheme(CoreTree& tree, std::uint8_t scheme);
// Stores the record and hands it to the environment values of the tree's runtime.
void set_environment(CoreTree& tree, const element::Environment& env);
void core_tree_resize_root(CoreTree& tree, float width, float height);
void core_tree_set_scroll_offset(CoreTree& tree, NodeId view, float x, float y, std::uint32_t applied);
void core_tree_set_intrinsic_size(CoreTree& tree, NodeId view, float width, float height);
void set_interaction(CoreTree& tree, std::uint32_t slot, std::uint8_t state);
void set_text_input_text(CoreTree& tree, NodeId view, const std::string& text, std::uint32_t value);
void mark_dirty(CoreTree& tree, std::uint32_t slot);

// Events and frames.
bool components_deliver_event(CoreTree& tree, NodeId node, std::uint8_t kind, EventPayload& payload);
bool tree_deliver_event(CoreTree& tree, NodeId view, std::uint8_t kind, EventPayload& payload);
// The tree's own handling of an event it queued for itself; the caller releases the record.
void handle_tree_event(CoreTree& tree, std::uint32_t a, std::uint32_t b, const std::shared_ptr<void>& record);
void wake_frame_waiters(CoreTree& tree, Instant now);
bool frame_waiter_held(const CoreTree& tree);
void core_tree_run_tasks(CoreTree& tree);

// UI set and theme.
void core_tree_install_ui_set(CoreTree& tree, element::UiSet set);
void core_tree_apply_theme(CoreTree& tree);
void core_tree_set_base_theme(CoreTree& tree, ThemeTokenSet tokens);
void core_tree_set_theme_override(CoreTree& tree, std::optional<ThemeTokenSet> tokens);
struct ClassEntrySnapshot {
  NodeId node;
  std::string classes;
  SharedClassSet own, inherited;
};
std::vector<ClassEntrySnapshot> core_tree_snapshot_class_entries(const std::map<NodeId, ClassEntry>& entries);
SharedClassSet core_tree_resolve_class_string(CoreTree& tree, const std::string& classes);
SharedClassSet core_tree_merge_class_sets(CoreTree& tree, SharedClassSet outer, SharedClassSet inner);
void core_tree_apply_node_classes(CoreTree& tree, std::uint32_t slot, SharedClassSet set);
void core_tree_refresh_node_classes(CoreTree& tree, std::uint32_t slot);
void core_tree_refresh_component_classes(CoreTree& tree, std::uint32_t component);

// Components, commands and open-URL answers.
void queue_runtime_command(CoreTree& tree, NodeId node, NodeCommand command);
void core_tree_remove_component(CoreTree& tree, std::uint32_t component);
void core_tree_unmount_component(CoreTree& tree, std::uint32_t component, const std::vector<NodeId>& keep);
void core_tree_forget_node(CoreTree& tree, NodeId node);
void core_tree_run_queued_commands(CoreTree& tree);
void core_tree_forward_open_url(CoreTree& tree, std::uint32_t request, std::string url);
void core_tree_answer_open_url(CoreTree& tree, std::uint32_t request, std::uint32_t value);
// Requests the opening of an address; the answer slot waits under the returned id.
std::uint32_t core_tree_request_open_url(CoreTree& tree, std::string url, std::function<void()> waker);

// Hands one resource event to the node that asked for it; false when the node no longer
// waits, and the engine then cancels the load.
bool core_tree_deliver_resource_event(CoreTree& tree, NodeId node, ResourceEvent event);

// Scans.
struct EnvWorkItem {
  std::uint32_t slot;
  std::uint8_t kind;
  bool operator==(const EnvWorkItem&) const = default;
};
struct TooltipWorkItem {
  std::uint32_t key, content_state;
  NodeId content, placed;
  bool operator==(const TooltipWorkItem&) const = default;
};
std::vector<EnvWorkItem> core_tree_list_env_entries(const CoreTree& tree);
std::vector<TooltipWorkItem> core_tree_list_tooltips_to_place(const CoreTree& tree);

}  // namespace qev_core::core
