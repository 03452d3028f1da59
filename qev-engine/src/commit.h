// The commit of the script's tree operations and the settle of the core tree, in at most 8
// cycles, with the list rendering of each cycle under a budget.
#pragma once

#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qev-engine/src/lib.h"
#include "winlayer/src/log.h"
#include "winlayer/src/overload.h"

namespace qev_engine {

namespace commit_detail {
// Commits the script's tree operations and settles the core tree in repeated cycles. Each cycle
// renders list items the script was asked for, within a budget, and delivers queued node, tree and
// script events. It then applies the collected ops in order, settles the tree into update records
// and moves the tree's new list requests, events and open-URL requests back into the state for the
// next cycle. The loop stops early once a cycle leaves nothing to do. The updates of all settles
// are joined into one batch and coalesced, and the timings feed the turn statistics and the perf
// log.
inline constexpr const char* kEngine = "qev_engine";
inline constexpr const char* kPerf = "qev::perf";
// A steady clock, so measured intervals do not jump when the wall clock is changed.
inline MonoTime mono_now() { return std::chrono::steady_clock::now(); }
using winlayer::Overload;

// Zero or negative spans give a zero duration; 1,500,000,000 ns gives {1, 500,000,000}.
inline Duration to_duration(std::chrono::steady_clock::duration d) {
  if (d.count() <= 0) return {};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return Duration{static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// Adds with carry; saturates at the largest duration (the clock's own sum).
inline Duration duration_add(Duration a, Duration b) {
  auto sum = qev_core::instant_add(qev_core::Instant{a.secs, a.nanos}, b);
  return Duration{sum.secs, sum.nanos};
}
}  // namespace commit_detail

// The commit and settle of one call; `Script` is the engine's script layer (or a stand-in
// offering the same operations). Called through `settle`.
template <class Script>
std::optional<std::vector<EngineUpdate>> settle_with(EngineState& state, Script* script) {
  using namespace commit_detail;
  using qev_core::core::TreeOp;
  // `state.tree` must be set; it is used without a check.
  auto& tree = *state.tree;
  auto t_start = mono_now();
  std::uint64_t cycles = 0, list_units = 0, list_ops = 0, ops_total = 0;
  std::uint32_t batches = 0;
  std::chrono::steady_clock::duration list_time{}, cycle_time{};
  std::optional<std::vector<EngineUpdate>> batch;
  // The budget counts only once list items were rendered, and it builds up over all cycles of this
  // call, not one cycle. Reaching 150 list ops or 2 ms of list time ends list work until the next
  // call.
  auto budget_spent = [&] {
    return list_units > 0 && (list_ops >= 150 || list_time >= std::chrono::milliseconds(2));
  };

  // Cycles 0 through 7 allow at most eight passes; work still left after that stays in the state
  // for the next call.
  while (cycles <= 7) {
    auto t_cycle = mono_now();
    // The pending lists are moved out and the source is cleared, so requests added during this
    // cycle wait for the next one.
    auto lists = std::move(state.commit_lists);
    state.commit_lists.clear();
    if (script) {
      for (auto& r : lists) script->render_list_items(r.list, r.ranges);
      script->collect_tree_ops(state.commit_ops);
      // One list request is taken at a time, and its ops are collected straight away so each
      // round's ops can be counted against the budget.
      while (tree.pending_list_work > 0 && !budget_spent()) {
        auto t = mono_now();
        std::size_t before = state.commit_ops.size();
        std::vector<qev_core::core::ListRequest> requests;
        qev_core::core::take_list_requests(tree, 1, requests);
        for (auto& r : requests) {
          script->render_list_items(r.list, r.ranges);
          list_units += r.ranges.size();
        }
        script->collect_tree_ops(state.commit_ops);
        list_ops += state.commit_ops.size() - before;
        list_time += mono_now() - t;
        // No request despite pending list work would loop forever, so it ends the list pass.
        if (requests.empty()) break;
      }
      // The script's list pass is ended on every cycle that has a script, even when no list work
      // was done.
      script->end_list_pass();
    }
    cycles += 1;

    auto events = std::move(state.commit_events);
    state.commit_events.clear();
    for (auto& ev : events) {
      std::visit(Overload{[&](qev_core::core::NodeEvent& e) {
                            // The tree sees a node event first; the script gets it only when the
                            // tree did not consume it.
                            bool consumed = qev_core::core::tree_deliver_event(tree, e.node, e.kind, e.payload);
                            if (!consumed && script) script->deliver_event(e.node, e.kind, std::move(e.payload));
                          },
                          [&](qev_core::core::TreeEvent& e) {
                            qev_core::core::handle_tree_event(tree, e.a, e.b, e.record);
                            // The record is released as soon as the tree has handled the event.
                            e.record.reset();
                          },
                          [&](qev_core::core::ScriptEvent& e) {
                            if (script) script->deliver_message(std::move(e.record));
                          }},
                 ev);
    }
    // Ops the script produced while handling events are applied in this same cycle.
    if (script) script->collect_tree_ops(state.commit_ops);
    cycle_time += mono_now() - t_cycle;

    ops_total += state.commit_ops.size();
    auto ops = std::move(state.commit_ops);
    state.commit_ops.clear();
    // Ops apply in order. Too many nodes, or an id out of range, stops the app; any other error is
    // logged and the next op still applies.
    for (std::size_t i = 0; i < ops.size(); ++i) {
      auto r = qev_core::core::apply_op(tree, std::move(ops[i]));
      if (r.ok()) continue;
      const auto& e = r.error();
      std::optional<std::string> stop;
      if (const auto* many = std::get_if<qev_core::core::TooManyNodes>(&e))
        stop = fmt::format("the app created more than {} nodes and was stopped", many->count);
      else if (std::holds_alternative<qev_core::core::IdOutOfRange>(e))
        stop = fmt::format("the app sent an invalid op ({}) and was stopped", qev_core::core::debug_text(e));
      if (stop) {
        // Only the ops after the failed one are handed to fail_pending_calls; the failed op itself
        // is not.
        std::vector<TreeOp> rest(std::make_move_iterator(ops.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                                 std::make_move_iterator(ops.end()));
        qev_core::core::fail_pending_calls(std::move(rest));
        if (script) script->stop_with(*stop);
        break;
      }
      QEV_ERROR(kEngine, "invalid op: {}", qev_core::core::debug_text(e));
    }

    // A settle that changed nothing gives no updates. The first batch is moved in whole and later
    // ones are appended, and the count decides whether coalescing is needed.
    if (auto updates = qev_core::core::core_tree_settle(tree)) {
      batches += 1;
      if (!batch) batch = std::move(*updates);
      else append_updates(*batch, std::move(*updates));
    }

    for (auto& r : tree.list_requests) state.commit_lists.push_back(std::move(r));
    tree.list_requests.clear();
    for (auto& e : tree.queued_events) state.commit_events.push_back(std::move(e));
    tree.queued_events.clear();
    // Ready tasks are promoted here so that the has_ready check below sees them.
    tree.tasks->promote_ready();
    for (auto& r : tree.open_url_requests) state.commit_extra.push_back(std::move(r));
    tree.open_url_requests.clear();

    bool opened = false;
    auto extra = std::move(state.commit_extra);
    state.commit_extra.clear();
    for (auto& [id, url] : extra) {
      // A URL that route_url handles is done. Any other URL goes to the tree, and `opened` forces
      // another cycle so the tree's reaction is processed.
      if (route_url(*state.host_link, id, url, host_engine_link(state.sender, StopMessage{}))) continue;
      opened = true;
      qev_core::core::core_tree_forward_open_url(tree, id, std::move(url));
    }

    bool pending = false, theme_changed = false, more_lists = false;
    if (script) {
      pending = script->has_pending_work();
      // A new theme from the tree is passed to the script and forces another cycle for whatever
      // ops it causes.
      if (tree.applied_theme != state.theme) {
        state.theme = tree.applied_theme;
        script->set_theme(state.theme);
        theme_changed = true;
      }
      // Once the budget is spent, leftover list work no longer keeps the loop going.
      more_lists = !budget_spent() && tree.pending_list_work > 0;
    }
    bool tasks_ready = tree.tasks->has_ready();
    if (state.commit_lists.empty() && state.commit_events.empty() && !theme_changed && !pending && !more_lists &&
        !tasks_ready && !opened)
      break;
  }

  // Coalescing is only needed when two or more settles added to the batch.
  if (batches >= 2 && batch) coalesce_updates(*batch, state.update_index);
  // The `|=` keeps a request for collection raised by an earlier call.
  state.collection_wanted |= ops_total > 0;
  std::size_t items = batch ? batch->size() : 0;
  if (ops_total > 0 || batch) {
    auto elapsed = mono_now() - t_start;
    if (state.frame_stats) {
      // The time outside the cycle sections (applying, settling, routing) is added to the
      // statistics; the guard skips the add when the measured parts do not fit in the total.
      if (elapsed >= cycle_time) state.turn_stats.script = duration_add(state.turn_stats.script, to_duration(elapsed - cycle_time));
      state.turn_stats.ops += static_cast<std::uint32_t>(ops_total);
      state.turn_stats.items += static_cast<std::uint32_t>(items);
    }
    if (state.perf_logging)
      QEV_INFO(kPerf, "commit: {} ops, {}µs (list js {}µs), {} mount items, {} nodes", ops_total, whole_micros(elapsed),
               whole_micros(cycle_time), items, tree.live_nodes);
  }
  // nullopt when no settle produced updates, even if ops were applied.
  return batch;
}

}  // namespace qev_engine
