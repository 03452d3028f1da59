/*
 * Holds the node tree in a slot array, with `id_map` storing slot+1 for each node id and 0 for
 * none. Freed slots go to a free list for reuse. `apply_op` carries out script operations: each
 * one queues an engine update, marks nodes dirty or records a platform request. `core_tree_settle`
 * runs queued runtime commands, turns dirty nodes into frame updates and hands back everything
 * pending. Theme, appearance, focus and font changes decide which nodes' class sets re-resolve.
 * Components, open-URL answers and resource loads are tracked in the tree's maps.
 */
#include "qev-core/src/core/tree.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "winlayer/src/fatal.h"
#include "winlayer/src/log.h"
#include "winlayer/src/overload.h"

namespace qev_core::core {

namespace {

using winlayer::Overload;

// Makes the tree's runtime current for the scope, restoring the previous one also when a
// component unwinds.
struct WithRuntime {
  // The runtime stays installed while this object lives and is restored when the scope ends.
  explicit WithRuntime(CoreTree& tree) : installed(*tree.runtime) {}
  reactive::InstalledRuntime installed;
};

// Aborts through `fatal` for an out-of-range or vacant slot, so every caller gets a live node.
CoreNode& live_slot(CoreTree& tree, std::uint32_t slot) {
  if (slot >= tree.nodes.size() || tree.nodes[slot].vacant) winlayer::fatal("invalid key");
  return tree.nodes[slot];
}

// Takes the most recently freed slot first and resets it to a fresh node, which also clears
// `vacant`. The caller must set the id and the `id_map` entry.
std::uint32_t alloc_slot(CoreTree& tree) {
  if (!tree.free_slots.empty()) {
    auto s = tree.free_slots.back();
    tree.free_slots.pop_back();
    tree.nodes[s] = CoreNode{};
    return s;
  }
  tree.nodes.emplace_back();
  return static_cast<std::uint32_t>(tree.nodes.size() - 1);
}

// Walks the parent chain from `slot` itself upward. Because of that `is_ancestor(x, x)` is true,
// which also stops a node being inserted into itself.
bool is_ancestor(const CoreTree& tree, std::uint32_t maybe_ancestor, std::uint32_t slot) {
  for (auto s = slot; s != kNoSlot; s = tree.nodes[s].parent)
    if (s == maybe_ancestor) return true;
  return false;
}

// Takes the node out of its parent's child list. It does nothing for the root or for a node that
// is already loose.
void detach(CoreTree& tree, std::uint32_t slot) {
  auto& n = tree.nodes[slot];
  if (n.parent == kNoSlot) return;
  std::erase(tree.nodes[n.parent].children, slot);
  n.parent = kNoSlot;
}

// Depth first, the descendants are freed before the node. Each freed node loses its id mapping and
// its class entry, becomes vacant, goes on the free list and lowers `live_nodes`.
void remove_subtree(CoreTree& tree, std::uint32_t slot) {
  auto children = tree.nodes[slot].children;
  for (auto c : children) remove_subtree(tree, c);
  auto& n = tree.nodes[slot];
  tree.id_map[n.id] = 0;
  tree.class_entries.erase(n.id);
  n = CoreNode{};
  n.vacant = true;
  tree.free_slots.push_back(slot);
  tree.live_nodes -= 1;
}

// Rejects id 0 and ids above `kMaxNodeId`.
std::optional<TreeError> check_id(NodeId id) {
  if (id == 0 || id > kMaxNodeId) return IdOutOfRange{id};
  return std::nullopt;
}
}  // namespace

std::string debug_text(const TreeError& e) {
  return std::visit(Overload{[](const UnknownNode& v) { return "UnknownNode(" + std::to_string(v.id) + ")"; },
                             [](const DuplicateNode& v) { return "DuplicateNode(" + std::to_string(v.id) + ")"; },
                             [](const NotAChild& v) { return "NotAChild(" + std::to_string(v.id) + ")"; },
                             [](const BadAnchor& v) { return "BadAnchor(" + std::to_string(v.id) + ")"; },
                             [](const Cycle& v) { return "Cycle(" + std::to_string(v.id) + ")"; },
                             [](const TooManyNodes& v) { return "TooManyNodes(" + std::to_string(v.count) + ")"; },
                             [](const IdOutOfRange& v) { return "IdOutOfRange(" + std::to_string(v.id) + ")"; }},
                    e);
}

std::string debug_text(const PlatformRequest& r) {
  return std::visit(
      Overload{[](const TokensRequest&) { return std::string("Tokens { .. }"); },
               [](const OpenUrlRequest& o) { return "OpenUrl { id: " + std::to_string(o.id) + ", url: \"" + o.url + "\" }"; },
               [](const LayoutAnimationRequest& l) { return "LayoutAnimation(" + debug_text(l.animation) + ")"; },
               [](const ColourSchemeRequest& c) { return "ColourScheme(" + std::to_string(c.scheme) + ")"; },
               [](const auto& component) { return debug_text(component); }},
      r);
}

// The root takes slot 0 with id 1, so `id_map[1]` holds 1, meaning slot 0 plus one. The root's
// laid-out size starts as the given width and height.
std::unique_ptr<CoreTree> core_tree_new(std::shared_ptr<text::TextService> text, float width, float height) {
  auto tree = std::make_unique<CoreTree>();
  tree->text = std::move(text);
  tree->nodes.emplace_back();
  tree->nodes[0].id = 1;
  tree->id_map.assign(2, 0);
  tree->id_map[1] = 1;
  tree->root_slot = 0;
  tree->live_nodes = 1;
  tree->root_size[0] = width;
  tree->root_size[1] = height;
  tree->nodes[0].laid_out[0] = width;
  tree->nodes[0].laid_out[1] = height;
  // Components read the tokens from the start: the empty theme until one is applied.
  reactive::set_theme_tokens(*tree->runtime, tree->applied_theme);
  return tree;
}

// Because `id_map` stores slot+1, a 0 means an unknown id: for example, `id_map[7] == 3` gives
// slot 2. A mapping that points at a vacant slot breaks the tree's invariant and aborts.
std::optional<std::uint32_t> node_slot(const CoreTree& tree, NodeId id) {
  if (id >= tree.id_map.size() || tree.id_map[id] == 0) return std::nullopt;
  auto slot = tree.id_map[id] - 1;
  if (slot >= tree.nodes.size() || tree.nodes[slot].vacant) winlayer::fatal("invalid key");
  return slot;
}

CoreNode* node_by_id(CoreTree& tree, NodeId id) {
  auto s = node_slot(tree, id);
  return s ? &tree.nodes[*s] : nullptr;
}

void mark_dirty(CoreTree& tree, std::uint32_t slot) {
  // The linear scan keeps `dirty` free of duplicates and keeps nodes in the order they were first
  // marked.
  if (std::find(tree.dirty.begin(), tree.dirty.end(), slot) == tree.dirty.end()) tree.dirty.push_back(slot);
}

// The name of a custom prop, none for the others.
const std::string* custom_name(const NodeProp& p) {
  if (const auto* v = std::get_if<CustomValueProp>(&p)) return v->name.get();
  if (const auto* a = std::get_if<CustomAnimatedProp>(&p)) return a->name.get();
  return nullptr;
}

// Whether `b` sets the same prop as `a` (and so replaces it).
bool same_native_prop(const NodeProp& a, const NodeProp& b) {
  // Custom props match only other custom props, by name, whether plain or animated. They never
  // match a built-in kind.
  const std::string* an = custom_name(a);
  const std::string* bn = custom_name(b);
  if (an || bn) return an && bn && *an == *bn;
  if (a.index() != b.index()) return false;
  // Accessibility props match per family member by alternative index. Any other kind matches any
  // prop of the same kind.
  if (const auto* x = std::get_if<AccessibilityProp>(&a)) return x->v.index() == std::get<AccessibilityProp>(b).v.index();
  return true;
}

winlayer::Result<void, TreeError> apply_op(CoreTree& tree, TreeOp op) {
  WithRuntime current(tree);
  switch (op.kind) {
    case TreeOpKind::Create: {
      if (auto e = check_id(op.node)) return winlayer::err(*e);
      // The duplicate check comes before the limit, so an id that already exists reports
      // `DuplicateNode` even when the tree is full.
      if (node_slot(tree, op.node)) return winlayer::err(TreeError{DuplicateNode{op.node}});
      if (tree.live_nodes >= tree.node_limit) return winlayer::err(TreeError{TooManyNodes{tree.node_limit}});
      auto slot = alloc_slot(tree);
      tree.nodes[slot].id = op.node;
      tree.nodes[slot].kind = op.node_kind;
      // Grows the map with zeros so that it covers the new id.
      if (tree.id_map.size() <= op.node) tree.id_map.resize(op.node + 1, 0);
      tree.id_map[op.node] = slot + 1;
      tree.live_nodes += 1;
      // The node is created loose, with no parent, until an `Insert` places it.
      tree.pending_updates.push_back(CreateView{op.node, op.node_kind});
      return {};
    }
    case TreeOpKind::Insert: {
      if (auto e = check_id(op.node)) return winlayer::err(*e);
      auto child = node_slot(tree, op.node);
      if (!child) return winlayer::err(TreeError{UnknownNode{op.node}});
      auto parent = node_slot(tree, op.parent);
      if (!parent) return winlayer::err(TreeError{UnknownNode{op.parent}});
      // Fails when the child is the parent or one of its ancestors. For example, inserting node 2
      // under its own grandchild walks from the grandchild up, reaches 2, and reports a cycle.
      if (is_ancestor(tree, *child, *parent)) return winlayer::err(TreeError{Cycle{op.node}});
      std::optional<std::uint32_t> anchor;
      if (op.anchor) {
        anchor = node_slot(tree, op.anchor);
        // The anchor must be a current child of the same parent and not the node being moved. This
        // is checked before anything is detached.
        if (!anchor || tree.nodes[*anchor].parent != *parent || *anchor == *child)
          return winlayer::err(TreeError{BadAnchor{op.anchor}});
      }
      // Detaching first matters when the child is already under this parent: the anchor's position
      // is then found in the list without the child, so the index is the child's final position.
      detach(tree, *child);
      auto& kids = tree.nodes[*parent].children;
      // With no anchor the child is appended. For example, with children [a, b] and anchor b, the
      // index is 1 and the list becomes [a, child, b].
      auto at = anchor ? std::find(kids.begin(), kids.end(), *anchor) : kids.end();
      auto index = static_cast<std::uint32_t>(at - kids.begin());
      kids.insert(at, *child);
      tree.nodes[*child].parent = *parent;
      tree.pending_updates.push_back(InsertView{op.parent, op.node, index});
      // Only the parent is marked dirty, because the inserted child's position among its siblings
      // changed.
      mark_dirty(tree, *parent);
      return {};
    }
    case TreeOpKind::Remove: {
      if (auto e = check_id(op.node)) return winlayer::err(*e);
      auto slot = node_slot(tree, op.node);
      if (!slot) return winlayer::err(TreeError{UnknownNode{op.node}});
      // The root cannot be removed and reports `NotAChild`.
      if (*slot == tree.root_slot) return winlayer::err(TreeError{NotAChild{op.node}});
      detach(tree, *slot);
      remove_subtree(tree, *slot);
      // Only the removed node's own slot is purged from `dirty`. `core_tree_settle` skips any
      // other slots that have become vacant.
      std::erase(tree.dirty, *slot);
      tree.pending_updates.push_back(RemoveView{op.node});
      return {};
    }
    case TreeOpKind::SetStyle: {
      auto* n = node_by_id(tree, op.node);
      if (!n) return winlayer::err(TreeError{UnknownNode{op.node}});
      n->style = std::move(op.style);
      n->style_entries = std::move(op.style_entries);
      mark_dirty(tree, *node_slot(tree, op.node));
      return {};
    }
    case TreeOpKind::SetProp: {
      auto* n = node_by_id(tree, op.node);
      if (!n) return winlayer::err(TreeError{UnknownNode{op.node}});
      // A `SetProp` without a native prop succeeds, changes nothing and marks nothing dirty.
      if (!op.native_prop) return {};
      auto& props = n->native_props;
      auto at = std::find_if(props.begin(), props.end(),
                             [&](const NodeProp& p) { return same_native_prop(p, *op.native_prop); });
      // A matching prop is replaced in place, keeping its position. A new prop goes to the end.
      if (at != props.end()) *at = std::move(*op.native_prop);
      else props.push_back(std::move(*op.native_prop));
      mark_dirty(tree, *node_slot(tree, op.node));
      return {};
    }
    case TreeOpKind::Listen: {
      auto* n = node_by_id(tree, op.node);
      if (!n) return winlayer::err(TreeError{UnknownNode{op.node}});
      // Out-of-range event kinds are ignored and the op still succeeds.
      if (op.event >= kEventKindCount) return {};
      // Event n uses word n/64 and bit n%64. For example, event 70 sets bit 6 of word 1.
      std::uint64_t bit = std::uint64_t{1} << (op.event % 64);
      auto& word = n->listened[op.event / 64];
      word = op.listen ? (word | bit) : (word & ~bit);
      return {};
    }
    case TreeOpKind::Prop: {
      if (auto e = check_id(op.node)) return winlayer::err(*e);
      auto* n = node_by_id(tree, op.node);
      if (!n) return winlayer::err(TreeError{UnknownNode{op.node}});
      // An absent value erases the prop, and the node is marked dirty in either case.
      if (op.value) n->props[op.prop] = std::move(*op.value);
      else n->props.erase(op.prop);
      mark_dirty(tree, *node_slot(tree, op.node));
      return {};
    }
    case TreeOpKind::Platform: {
      if (!op.request) return {};
      // A layout animation addressed to the root (id 1) is stored on the tree and not forwarded.
      // Every other request needs a known node and is queued in order.
      if (op.node == 1) {
        if (auto* la = std::get_if<LayoutAnimationRequest>(&*op.request)) {
          tree.layout_animation = la->animation;
          return {};
        }
      }
      if (!node_slot(tree, op.node)) return winlayer::err(TreeError{UnknownNode{op.node}});
      tree.platform_requests.push_back(OutgoingRequest{op.node, std::move(*op.request)});
      return {};
    }
    // A `Call` does nothing here. `fail_pending_calls` answers the ones left unrun.
    case TreeOpKind::Call:
      return {};
    case TreeOpKind::Release: {
      // A node still in the tree stays until it is removed; one already gone needs nothing.
      // Its children may still be held by the script: they are only set loose.
      auto slot = node_slot(tree, op.node);
      // Only a loose, non-root node is freed. Its children are detached first, so `remove_subtree`
      // frees this node alone and leaves them in place.
      if (!slot || *slot == tree.root_slot || tree.nodes[*slot].parent != kNoSlot) return {};
      for (auto child : std::vector<std::uint32_t>(tree.nodes[*slot].children)) detach(tree, child);
      remove_subtree(tree, *slot);
      std::erase(tree.dirty, *slot);
      tree.pending_updates.push_back(RemoveView{op.node});
      return {};
    }
  }
  return {};
}

void queue_list_work(CoreTree& tree, ListRequest request) {
  tree.list_work.push_back(std::move(request));
  // `pending_list_work` always mirrors the queue's length.
  tree.pending_list_work = tree.list_work.size();
}

void core_tree_keep_rows(CoreTree& tree, const std::vector<NodeId>& ids) {
  // For each id, walks up to the nearest enclosing list that has a numbered row whose cell is the
  // current ancestor. Lists kept last time but not now get their kept rows cleared. Each current
  // list gets its rows in the order of `ids`.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;  // (list slot, row), in id order
  for (NodeId id : ids) {
    auto slot = node_slot(tree, id);
    if (!slot) continue;
    std::uint32_t child = *slot;
    // `child` climbs one step per pass, so the walk ends at the first row found or at the root.
    for (std::uint32_t parent = tree.nodes[child].parent; parent != kNoSlot; parent = tree.nodes[child].parent) {
      if (const auto& list = tree.nodes[parent].list) {
        auto row = std::find_if(list->rows.begin(), list->rows.end(), [&](const ListRow& r) { return r.cell == child; });
        // A cell with no row index does not count, and the walk continues to an outer list.
        if (row != list->rows.end() && row->row) {
          kept.emplace_back(parent, *row->row);
          break;
        }
      }
      child = parent;
    }
  }
  std::vector<std::uint32_t> lists;
  for (const auto& [list, row] : kept) lists.push_back(list);
  std::sort(lists.begin(), lists.end());
  lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
  for (std::uint32_t old : tree.kept_row_lists) {
    if (std::binary_search(lists.begin(), lists.end(), old)) continue;
    // A list is cleared only if its slot still holds a live node with a list, since the node may
    // have been removed since the last call.
    if (old < tree.nodes.size() && !tree.nodes[old].vacant && tree.nodes[old].list)
      list_set_kept_rows(*tree.nodes[old].list, {});
  }
  for (std::uint32_t list : lists) {
    std::vector<std::uint32_t> rows;
    for (const auto& [l, row] : kept)
      if (l == list) rows.push_back(row);
    list_set_kept_rows(*live_slot(tree, list).list, std::move(rows));
  }
  // Remembered so the next call can clear the lists that drop out.
  tree.kept_row_lists = std::move(lists);
}

void take_list_requests(CoreTree& tree, std::size_t count, std::vector<ListRequest>& out) {
  // Takes at most `count` requests from the front of the queue, in first-in, first-out order.
  std::size_t n = std::min(count, tree.list_work.size());
  auto first = tree.list_work.begin(), last = first + static_cast<std::ptrdiff_t>(n);
  out.insert(out.end(), std::make_move_iterator(first), std::make_move_iterator(last));
  tree.list_work.erase(first, last);
  tree.pending_list_work = tree.list_work.size();
}

void fail_pending_calls(std::vector<TreeOp> remaining) {
  for (auto& op : remaining)
    if (op.kind == TreeOpKind::Call && op.answer) op.answer("the script stopped before the call ran");
}

std::optional<std::vector<EngineUpdate>> core_tree_settle(CoreTree& tree) {
  // Commands run first, so the nodes they mark dirty are included in this same batch of updates.
  core_tree_run_queued_commands(tree);
  // The layout pass: every dirty node reports its frame.
  auto dirty = std::move(tree.dirty);
  tree.dirty.clear();
  for (auto slot : dirty) {
    // Slots freed after they were marked are skipped.
    if (slot >= tree.nodes.size() || tree.nodes[slot].vacant) continue;
    auto& n = tree.nodes[slot];
    n.measure_again = false;
    n.relayout = false;
    // Each dirty node reports a frame at (0, 0) with its laid-out size, and its remeasure and
    // relayout flags are cleared.
    tree.pending_updates.push_back(FrameUpdate{n.id, 0, 0, n.laid_out[0], n.laid_out[1]});
  }
  // Returns none when there is nothing to send. Otherwise the pending list is moved out and left
  // empty.
  if (tree.pending_updates.empty()) return std::nullopt;
  auto out = std::move(tree.pending_updates);
  tree.pending_updates.clear();
  return out;
}

winlayer::Result<void, std::string> add_font(CoreTree& tree, const std::vector<std::uint8_t>& bytes) {
  static constexpr const char* kTags[] = {"\x00\x01\x00\x00", "OTTO", "true", "ttcf", "wOFF", "wOF2"};
  bool known = false;
  // The bytes are accepted only when there are at least 12 and the first four equal one of
  // `kTags`. They are stored as given, with no further parsing.
  if (bytes.size() >= 12)
    for (const char* tag : kTags)
      if (std::memcmp(bytes.data(), tag, 4) == 0) known = true;
  if (!known) return winlayer::err(std::string("not a font file (unknown format)"));
  tree.fonts.fonts.push_back(bytes);
  return {};
}

void mount_root(CoreTree& tree, const std::function<void(CoreTree&)>& root) {
  // An empty root callback aborts before anything runs.
  if (!root) winlayer::fatal("the root is not a component");
  WithRuntime current(tree);
  root(tree);
}

// ---- Environment and appearance ----

void core_tree_collect_font_dependents(CoreTree& tree, std::uint32_t slot) {
  // Validates the start slot, aborting if it is not live.
  live_slot(tree, slot);
  // Visits the subtree depth first with an explicit stack. Children are pushed in reverse so they
  // are visited in order. Nodes whose class state depends on the font are queued for
  // re-resolution.
  std::vector<std::uint32_t> stack{slot};
  while (!stack.empty()) {
    auto s = stack.back();
    stack.pop_back();
    auto& n = live_slot(tree, s);
    if (n.class_state && n.class_state->depends_on_font) tree.class_reresolve.emplace_back(s, n.id);
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) stack.push_back(*it);
  }
}

void relayout_all(CoreTree& tree) {
  core_tree_remeasure_text(tree);
  for (std::uint32_t s = 0; s < tree.nodes.size(); ++s) {
    auto& n = tree.nodes[s];
    // Every live node not excluded is marked dirty. Those with class state are also queued for
    // re-resolution, after the text nodes have been flagged.
    if (n.vacant || n.excluded) continue;
    if (n.class_state) tree.class_reresolve.emplace_back(s, n.id);
    mark_dirty(tree, s);
  }
}

void core_tree_remeasure_text(CoreTree& tree) {
  for (std::uint32_t s = 0; s < tree.nodes.size(); ++s) {
    auto& n = tree.nodes[s];
    if (n.vacant || n.excluded) continue;
    // Text nodes get measured again and text blocks get laid out again. Other kinds are skipped
    // and not marked dirty.
    if (n.kind == kNodeText) n.measure_again = true;
    else if (n.kind == kNodeTextBlock) n.relayout = true;
    else continue;
    mark_dirty(tree, s);
  }
}

void set_appearance(CoreTree& tree, std::uint32_t packed) {
  // Unpacks the three low bytes into `appearance[0..2]`. For example, 0x020100 gives {0x00, 0x01,
  // 0x02}. The top byte is ignored.
  std::uint8_t next[3] = {static_cast<std::uint8_t>(packed & 0xFF), static_cast<std::uint8_t>((packed >> 8) & 0xFF),
                          static_cast<std::uint8_t>((packed >> 16) & 0xFF)};
  if (std::memcmp(next, tree.appearance, 3) == 0) return;
  // A change in byte 2 re-resolves every node with class state. Otherwise only nodes with non-zero
  // dependency bits re-resolve.
  bool kind_changed = next[2] != tree.appearance[2];
  std::memcpy(tree.appearance, next, 3);
  for (std::uint32_t s = 0; s < tree.nodes.size(); ++s) {
    auto& n = tree.nodes[s];
    if (n.vacant || !n.class_state) continue;
    if (kind_changed || n.class_state->dependency_bits != 0) tree.class_reresolve.emplace_back(s, n.id);
  }
}

void set_colour_scheme(CoreTree& tree, std::uint8_t scheme) {
  if (scheme == tree.colour_scheme) return;
  tree.colour_scheme = scheme;
  // The request to the host is queued whenever the scheme changes, even if the appearance then
  // stays the same.
  tree.platform_requests.push_back(OutgoingRequest{1, ColourSchemeRequest{scheme}});
  // Scheme 0 follows `tree.dark`, scheme 2 means dark, and any other non-zero scheme means light.
  // Bytes 1 and 2 are kept. For example, scheme 2 with appearance {0, 3, 1} packs to 0x010301.
  std::uint8_t dark = scheme != 0 ? (scheme == 2 ? 1 : 0) : (tree.dark ? 1 : 0);
  set_appearance(tree, dark | (tree.appearance[1] << 8) | (tree.appearance[2] << 16));
}

void set_environment(CoreTree& tree, const element::Environment& env) {
  tree.environment = env;
  element::set_environment(*tree.runtime, env);
}

void core_tree_resize_root(CoreTree& tree, float width, float height) {
  // An exactly equal size is a no-op. Otherwise the root takes the new size and is marked dirty.
  if (tree.root_size[0] == width && tree.root_size[1] == height) return;
  tree.root_size[0] = width;
  tree.root_size[1] = height;
  auto& root = tree.nodes[tree.root_slot];
  root.laid_out[0] = width;
  root.laid_out[1] = height;
  mark_dirty(tree, tree.root_slot);
}

void core_tree_set_scroll_offset(CoreTree& tree, NodeId view, float x, float y, std::uint32_t) {
  auto* n = node_by_id(tree, view);
  // Ignored for an unknown node or a node without scroll state. The last argument is unused.
  if (!n || !n->scroll) return;
  n->scroll->offset[0] = x;
  n->scroll->offset[1] = y;
}

void core_tree_set_intrinsic_size(CoreTree& tree, NodeId view, float width, float height) {
  auto slot = node_slot(tree, view);
  if (!slot) return;
  auto& n = tree.nodes[*slot];
  // The intrinsic size overwrites the laid-out size directly. An equal size changes nothing and
  // marks nothing dirty.
  if (n.laid_out[0] == width && n.laid_out[1] == height) return;
  n.laid_out[0] = width;
  n.laid_out[1] = height;
  mark_dirty(tree, *slot);
}

void set_interaction(CoreTree& tree, std::uint32_t slot, std::uint8_t state) {
  auto& n = live_slot(tree, slot);
  // Only the low three bits are kept, and the value 4 is the focus bit. For example, a state of
  // 0x0D keeps 5: focus plus bit 0.
  std::uint8_t bits = state & 7;
  if (bits == n.interaction) return;
  constexpr std::uint8_t kFocus = 4;
  bool had_focus = n.interaction & kFocus, has_focus = bits & kFocus;
  n.interaction = bits;
  // Any change in these bits re-resolves the node's classes.
  if (n.class_state) tree.class_reresolve.emplace_back(slot, n.id);
  if (has_focus && !had_focus) {
    tree.focused = n.id;
    tree.focus_changed = true;
  } else if (had_focus && !has_focus && tree.focused == n.id) {
    // Another node may have taken the focus already; only its own loss clears the record.
    tree.focused.reset();
    tree.focus_changed = true;
  }
}

void set_text_input_text(CoreTree& tree, NodeId view, const std::string& text, std::uint32_t value) {
  auto slot = node_slot(tree, view);
  if (!slot || !tree.nodes[*slot].text_input) return;
  auto& input = *tree.nodes[*slot].text_input;
  // The second field is stored every time. The node is marked dirty only when the text itself
  // changes.
  input.second = value;
  if (input.first != text) {
    input.first = text;
    mark_dirty(tree, *slot);
  }
}

// ---- Events and frames ----

bool components_deliver_event(CoreTree&, NodeId, std::uint8_t, EventPayload&) {
  // The native components of the node tree consume events once they are mounted.
  return false;
}

bool tree_deliver_event(CoreTree& tree, NodeId view, std::uint8_t kind, EventPayload& payload) {
  bool consumed;
  {
    WithRuntime current(tree);
    // The runtime scope closes before the queued commands run, and `core_tree_run_queued_commands`
    // installs the runtime again for each command.
    consumed = components_deliver_event(tree, view, kind, payload);
  }
  core_tree_run_queued_commands(tree);
  return consumed;
}

void handle_tree_event(CoreTree&, std::uint32_t, std::uint32_t, const std::shared_ptr<void>&) {
  // No part of the tree queues events for itself yet.
}

void wake_frame_waiters(CoreTree& tree, Instant now) {
  auto waiters = std::move(tree.frame_waiters);
  tree.frame_waiters.clear();
  // The waiters are moved out so the list is empty afterwards. Each waiter taken records `now` as
  // its wake time.
  for (auto& w : waiters) w->woken_at = now;
}

bool frame_waiter_held(const CoreTree& tree) {
  for (const auto& w : tree.frame_waiters)
    if (w.use_count() >= 2) return true;
  return false;
}

void core_tree_run_tasks(CoreTree& tree) {
  WithRuntime current(tree);
  tree.tasks->advance_timers(clock_instant_now());
  // At most 64 rounds of promoting and taking ready tasks. The loop ends early on the first round
  // that finds none ready.
  for (int pass = 0; pass < 64; ++pass) {
    tree.tasks->promote_ready();
    auto ready = tree.tasks->take_ready();
    if (ready.empty()) break;
  }
}

// ---- UI set and theme ----

void core_tree_install_ui_set(CoreTree& tree, element::UiSet set) {
  // The set's theme becomes the base theme before the install hooks run. A failed read or an empty
  // theme is ignored.
  if (auto theme = element::ui_set_read_theme(set, std::nullopt)) {
    if (theme->ok() && theme->value()) core_tree_set_base_theme(tree, *theme->value());
  }
  {
    WithRuntime current(tree);
    element::ui_set_run_install_hooks(set);
  }
  // The set is stored only after its hooks have run.
  tree.ui_set = std::move(set);
}

void core_tree_set_base_theme(CoreTree& tree, ThemeTokenSet tokens) {
  tree.base_theme = std::make_shared<const ThemeTokenSet>(std::move(tokens));
  core_tree_apply_theme(tree);
}

void core_tree_set_theme_override(CoreTree& tree, std::optional<ThemeTokenSet> tokens) {
  // None clears the override, and the base theme alone then applies.
  tree.theme_override = tokens ? std::make_shared<const ThemeTokenSet>(std::move(*tokens)) : nullptr;
  core_tree_apply_theme(tree);
}

namespace {
// Returns the name's index in a process-wide list, so the same name gives the same index in every
// tree. New names are appended and found by linear search.
std::optional<std::uint32_t> intern_family(const std::string& name) {
  // The process-wide list of shared names, guarded so any thread may intern.
  static std::mutex lock;
  static std::vector<std::string> names;
  std::lock_guard lk(lock);
  auto it = std::find(names.begin(), names.end(), name);
  if (it != names.end()) return static_cast<std::uint32_t>(it - names.begin());
  names.push_back(name);
  return static_cast<std::uint32_t>(names.size() - 1);
}
}  // namespace

void core_tree_apply_theme(CoreTree& tree) {
  // With an override, the effective theme is the base with the override laid on top. For example,
  // base {x:1} with override {x:2, y:3} gives {x:2, y:3}. The base theme must be set.
  SharedThemeTokenSet effective = tree.theme_override
                               ? std::make_shared<const ThemeTokenSet>(theme_tokens_extend(*tree.base_theme, *tree.theme_override))
                               : tree.base_theme;
  // A theme equal in content only takes the new pointer. No tokens, requests or class work follow.
  if (*effective == *tree.applied_theme) {
    tree.applied_theme = effective;
    return;
  }
  tree.applied_theme = effective;
  reactive::set_theme_tokens(*tree.runtime, effective);  // makes the tree's runtime current for the write
  tree.platform_requests.push_back(OutgoingRequest{1, TokensRequest{tree.applied_theme}});

  std::optional<std::uint32_t> family;
  // The font family comes from the `font-sans` string variable. When the family changes,
  // font-dependent nodes re-resolve and all text is measured again.
  if (auto sans = theme_tokens_get_var(*tree.applied_theme, "font-sans")) family = intern_family(*sans);
  if (family != tree.default_font_family) {
    tree.default_font_family = family;
    core_tree_collect_font_dependents(tree, tree.root_slot);
    core_tree_remeasure_text(tree);
  }

  // Evicts the affected cached class strings first, so the refreshes below parse them afresh. None
  // means the cache saw no change, so no class work is needed.
  auto mask = tree.class_cache.set_theme(tree.applied_theme);
  if (!mask) return;
  auto meets = [&](std::uint16_t bits) { return *mask == kDependsOnEverything || (bits & *mask) != 0; };
  std::vector<std::uint32_t> slots;
  for (std::uint32_t s = 0; s < tree.nodes.size(); ++s) {
    const auto& n = tree.nodes[s];
    // Nodes holding a class set whose bits meet the mask re-resolve from their class-entry string.
    // 0xFFFF meets every node, even one with zero bits.
    if (!n.vacant && n.class_state && n.class_state->set && meets(n.class_state->dependency_bits)) slots.push_back(s);
  }
  for (auto s : slots) core_tree_refresh_node_classes(tree, s);
  std::vector<std::uint32_t> comps;
  for (const auto& [id, c] : tree.components)
    if ((c.classes || !c.extra_classes.empty()) && meets(c.dependency_bits)) comps.push_back(id);
  for (auto id : comps) core_tree_refresh_component_classes(tree, id);

  // Every class entry is rebuilt: its inherited set is merged with its resolved string, and it is
  // applied only if its node still has a slot.
  for (auto& entry : core_tree_snapshot_class_entries(tree.class_entries)) {
    auto resolved = core_tree_merge_class_sets(tree, entry.inherited, core_tree_resolve_class_string(tree, entry.classes));
    SharedClassSet next;
    // The entry's own rules come before the resolved ones. Either one alone is used as it is, and
    // two nulls give a null set.
    if (entry.own && resolved) next = std::make_shared<const ClassSet>(class_set_merge(*entry.own, *resolved));
    else next = entry.own ? entry.own : resolved;
    if (auto slot = node_slot(tree, entry.node)) core_tree_apply_node_classes(tree, *slot, std::move(next));
  }
}

std::vector<ClassEntrySnapshot> core_tree_snapshot_class_entries(const std::map<NodeId, ClassEntry>& entries) {
  std::vector<ClassEntrySnapshot> out;
  out.reserve(entries.size());
  for (const auto& [id, e] : entries) out.push_back({id, e.classes, e.own, e.inherited});
  return out;
}

SharedClassSet core_tree_resolve_class_string(CoreTree& tree, const std::string& classes) {
  return tree.class_cache.resolve(classes);
}

SharedClassSet core_tree_merge_class_sets(CoreTree& tree, SharedClassSet outer, SharedClassSet inner) {
  if (!outer) return inner;
  if (!inner) return outer;
  // The key is the raw pointer pair. The stored value also keeps both shared sets alive, so those
  // pointers stay valid while the entry is cached. The whole cache is cleared once it reaches 4096
  // entries.
  auto key = std::make_pair(outer.get(), inner.get());
  if (auto it = tree.merge_cache.find(key); it != tree.merge_cache.end()) return it->second.second;
  if (tree.merge_cache.size() >= 4096) tree.merge_cache.clear();
  auto merged = std::make_shared<const ClassSet>(class_set_merge(*outer, *inner));
  tree.merge_cache.emplace(key, std::make_pair(std::make_pair(outer, inner), merged));
  return merged;
}

void core_tree_apply_node_classes(CoreTree& tree, std::uint32_t slot, SharedClassSet set) {
  auto& n = live_slot(tree, slot);
  if (!n.class_state) return;
  // A null set clears the bits. The node is marked dirty even when the set is unchanged.
  n.class_state->dependency_bits = set ? set->dependency_bits : 0;
  n.class_state->set = std::move(set);
  mark_dirty(tree, slot);
}

void core_tree_refresh_node_classes(CoreTree& tree, std::uint32_t slot) {
  auto& n = live_slot(tree, slot);
  auto it = tree.class_entries.find(n.id);
  std::string classes = it == tree.class_entries.end() ? std::string() : it->second.classes;
  // Class state is created when missing, because `core_tree_apply_node_classes` skips nodes that
  // lack it.
  if (!n.class_state) n.class_state.emplace();
  core_tree_apply_node_classes(tree, slot, core_tree_resolve_class_string(tree, classes));
}

void core_tree_refresh_component_classes(CoreTree& tree, std::uint32_t component) {
  auto it = tree.components.find(component);
  if (it == tree.components.end()) return;
  std::string joined = it->second.classes.value_or("");
  // The parts are joined with single spaces. For example, classes "a" with extras {"b", "c"} give
  // "a b c", and no classes with extras {"b"} give "b".
  for (const auto& extra : it->second.extra_classes) joined += (joined.empty() ? "" : " ") + extra;
  auto set = core_tree_resolve_class_string(tree, joined);
  // The bits are kept on the component, so later theme masks can decide whether it re-resolves.
  it->second.dependency_bits = set->dependency_bits;
  if (auto slot = node_slot(tree, it->second.root)) core_tree_apply_node_classes(tree, *slot, set);
}

// ---- Components, commands and open-URL answers ----

void queue_runtime_command(CoreTree& tree, NodeId node, NodeCommand command) {
  // The command is wrapped in a runtime value and runs later in `core_tree_run_queued_commands`.
  tree.runtime->commands.push_back(reactive::RuntimeCommand{node, reactive::Value::of(std::move(command))});
}

void core_tree_forget_node(CoreTree& tree, NodeId node) {
  tree.node_owner.erase(node);
  tree.class_entries.erase(node);
  auto* n = node_by_id(tree, node);
  // The node is removed through a regular `Remove` op, so its subtree is freed and a `RemoveView`
  // is queued. The op's result is ignored.
  if (n && n->id == node) {
    TreeOp op;
    op.kind = TreeOpKind::Remove;
    op.node = node;
    (void)apply_op(tree, std::move(op));
  }
}

void core_tree_unmount_component(CoreTree& tree, std::uint32_t component, const std::vector<NodeId>&) {
  // Erasing first makes a repeated unmount of the same component return at once, including during
  // nested removal.
  if (tree.components.erase(component) == 0) return;
  core_tree_remove_component(tree, component);
}

void core_tree_remove_component(CoreTree& tree, std::uint32_t c) {
  if (auto it = tree.view_records.find(c); it != tree.view_records.end()) {
    // The record is moved out and erased before its ids are walked, so nested unmounts cannot
    // reach it again.
    ViewRecord record = std::move(it->second);
    tree.view_records.erase(it);
    for (const auto* list : {&record.first, &record.second})
      for (NodeId id : *list) {
        // Id 0 entries are skipped.
        if (id == 0) continue;
        core_tree_unmount_component(tree, id, {});
        core_tree_forget_node(tree, id);
      }
    record.shared_parts.clear();
    // The task is cancelled only when it is not detached and its executor is still alive.
    if (record.task && !record.task->detached)
      if (auto executor = record.task->executor.lock()) executor->cancel(record.task->id);
  }
  if (auto it = tree.host_handles.find(c); it != tree.host_handles.end()) {
    tree.host_handles.erase(it);
    if (auto owner = tree.slot_owners.find(c); owner != tree.slot_owners.end()) {
      if (auto k = tree.components.find(owner->second); k != tree.components.end()) std::erase(k->second.hosted, c);
      tree.slot_owners.erase(owner);
    }
    if (auto k = tree.containers.find(c); k != tree.containers.end()) {
      std::uint32_t container = k->second;
      tree.containers.erase(k);
      if (auto rec = tree.components.find(container); rec != tree.components.end()) std::erase(rec->second.hosted, c);
      // The container's update is queued once. The flag stops duplicates until the flag is
      // cleared.
      auto [flag, inserted] = tree.update_pending.try_emplace(container, false);
      if (!flag->second) {
        flag->second = true;
        tree.pending_component_updates.push_back(container);
      }
    }
  }
  tree.component_objects.erase(c);
  if (auto it = tree.reactive_handles.find(c); it != tree.reactive_handles.end()) {
    auto handle = it->second;
    tree.reactive_handles.erase(it);
    // The runtime is current while the component's reactive scope is disposed.
    WithRuntime current(tree);
    reactive::dispose_scope_handle(handle);
  }
  tree.component_props.erase(c);
}

void core_tree_run_queued_commands(CoreTree& tree) {
  // Commands may queue further commands, so draining repeats until one pass finds none.
  for (;;) {
    auto commands = std::move(tree.runtime->commands);
    tree.runtime->commands.clear();
    if (commands.empty()) return;
    for (auto& cmd : commands) {
      const auto* fn = cmd.command.get<NodeCommand>();
      // A command is skipped when its payload is not a `NodeCommand` or its node is gone.
      if (!fn || !node_slot(tree, cmd.id)) continue;
      WithRuntime current(tree);
      (*fn)(tree, cmd.id);
    }
  }
}

void core_tree_forward_open_url(CoreTree& tree, std::uint32_t request, std::string url) {
  // The URL is forwarded only while the request still awaits an answer. It goes out as a platform
  // op on the root node.
  if (!tree.open_url_answers.count(request)) return;
  TreeOp op;
  op.kind = TreeOpKind::Platform;
  op.node = 1;
  op.request = OpenUrlRequest{request, std::move(url)};
  (void)apply_op(tree, std::move(op));
}

void core_tree_answer_open_url(CoreTree& tree, std::uint32_t request, std::uint32_t value) {
  auto it = tree.open_url_answers.find(request);
  if (it == tree.open_url_answers.end()) return;
  // The answer is taken out of the map before the waker runs, so a second answer for the same
  // request is ignored.
  auto slot = std::move(it->second);
  tree.open_url_answers.erase(it);
  slot->value = value;
  if (slot->waker) slot->waker();
}

std::uint32_t core_tree_request_open_url(CoreTree& tree, std::string url, std::function<void()> waker) {
  // Ids come from a per-tree counter. The URL waits in `open_url_requests` until forwarded, and
  // its answer arrives through `core_tree_answer_open_url`.
  auto id = tree.next_open_url_id++;
  auto slot = std::make_shared<OpenUrlAnswer>();
  slot->waker = std::move(waker);
  tree.open_url_answers[id] = slot;
  tree.open_url_requests.emplace_back(id, std::move(url));
  return id;
}

// ---- Scans ----

std::vector<EnvWorkItem> core_tree_list_env_entries(const CoreTree& tree) {
  std::vector<EnvWorkItem> out;
  for (std::uint32_t s = 0; s < tree.nodes.size(); ++s) {
    const auto& n = tree.nodes[s];
    if (n.vacant || !n.class_state) continue;
    // Each node with class state yields one item per environment entry kind it reads.
    for (auto kind : n.class_state->env_entries) out.push_back({s, kind});
  }
  return out;
}

std::vector<TooltipWorkItem> core_tree_list_tooltips_to_place(const CoreTree& tree) {
  std::vector<TooltipWorkItem> out;
  for (const auto& [key, e] : tree.overlays) {
    // Only overlays with `content_state` 1 whose content differs from what was placed are listed.
    // The content node must be a tooltip or carry the overlay flag, with a placement other than
    // 0xFFFFFFFF.
    if (e.content_state != 1 || e.content == e.placed) continue;
    auto slot = node_slot(tree, e.content);
    if (!slot) continue;
    const auto& n = tree.nodes[*slot];
    if (n.kind != kNodeTooltip && !n.overlay_flag) continue;
    if (!n.overlay || n.overlay->placement == 0xFFFFFFFF) continue;
    out.push_back({key, 1, e.content, e.placed});
  }
  return out;
}

bool core_tree_deliver_resource_event(CoreTree& tree, NodeId node, ResourceEvent event) {
  // Returns false when no node waits any more, which also drops an entry only the tree still held.
  return deliver_node_resource_event(tree.resources, node, std::move(event));
}

}  // namespace qev_core::core
