/*
 * Keeps, per JS context, a registry of in-flight native calls keyed by a call number, each holding
 * its future and its Promise's resolve and reject functions. A wake closure captures only the
 * shared WakeCell and the number, so it can push the number onto the ready list from any thread
 * and call the copied engine waker. The engine thread later drains that list in
 * poll_pending_calls. The registry entry and its cell are torn down by a release hook on the host,
 * after which wakes return at once.
 */
#include "qev-js/src/pending_calls.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "qev-js/src/host.h"
#include "qev-js/src/state.h"
#include "qev-js/src/value.h"
#include "qev-js/src/value_host.h"

namespace qev_js {

namespace el = qev_core::element;

namespace {

// Shared with the wakes, which may outlive the VM: once closed a wake does nothing.
struct WakeCell {
  std::mutex mu;
  std::vector<uint32_t> ready;
  // A copy of the host's waker, refreshed on every queue_pending_call and cleared when the VM is
  // released.
  std::function<void()> waker;
  bool closed = false;
};

struct Entry {
  std::unique_ptr<el::MethodFuture> future;
  Value resolve;
  Value reject;
};

struct PendingCalls {
  std::shared_ptr<WakeCell> cell = std::make_shared<WakeCell>();
  std::map<uint32_t, Entry> calls;
  uint32_t last = 0;

  uint32_t next_number() {
    // Skips 0 and any number still in use, so after last wraps past 4294967295 a long-lived call
    // keeps its number.
    do ++last;
    while (last == 0 || calls.count(last));
    return last;
  }
};

std::mutex registry_mu;
std::map<JSContext*, std::shared_ptr<PendingCalls>> registry;

std::shared_ptr<PendingCalls> calls_of(JSContext* ctx, bool create) {
  std::lock_guard g(registry_mu);
  if (auto it = registry.find(ctx); it != registry.end()) return it->second;
  if (!create) return nullptr;
  VmState* st = vm_state(ctx);
  if (!st || !st->host) return nullptr;
  auto calls = std::make_shared<PendingCalls>();
  registry[ctx] = calls;
  // Promises and futures go with the VM; late wakes find the cell closed.
  st->host->release_hooks.push_back([ctx] {
    std::shared_ptr<PendingCalls> gone;
    {
      std::lock_guard g(registry_mu);
      if (auto it = registry.find(ctx); it != registry.end()) {
        gone = std::move(it->second);
        registry.erase(it);
      }
    }
    if (!gone) return;
    {
      std::lock_guard g(gone->cell->mu);
      gone->cell->closed = true;
      gone->cell->waker = nullptr;
      gone->cell->ready.clear();
    }
    gone->calls.clear();
  });
  return calls;
}

std::function<void()> wake_for(const std::shared_ptr<WakeCell>& cell, uint32_t number) {
  return [cell, number] {
    std::function<void()> waker;
    {
      std::lock_guard g(cell->mu);
      if (cell->closed) return;
      cell->ready.push_back(number);
      waker = cell->waker;
    }
    // Called after the cell's lock is released, so the waker never runs while mu is held.
    if (waker) waker();
  };
}

// Settles the Promise of a finished call with its output.
void settle(JSContext* ctx, Entry& entry, el::CallOutput output) {
  JSValue arg;
  // Rejection is the default; only a successful conversion switches to resolve.
  const Value* fn = &entry.reject;
  if (!output) {
    arg = host_error_to_js(ctx, output.error());
  } else {
    QuickJsScriptValueHost host(ctx);
    auto v = output.value().convert(host);
    if (v) {
      arg = host.take_js(std::move(v.value()));
      fn = &entry.resolve;
    } else if (host.exception_pending()) {
      arg = JS_GetException(ctx);
    } else {
      arg = host_error_to_js(ctx, v.error());
    }
  }
  // host_error_to_js may itself yield an exception; the pending exception then becomes the
  // rejection value.
  if (JS_IsException(arg)) arg = JS_GetException(ctx);
  JSValue r = JS_Call(ctx, fn->get(), JS_UNDEFINED, 1, &arg);
  JS_FreeValue(ctx, arg);
  JS_FreeValue(ctx, r);
}

// One poll of a call; true when it finished (and its Promise settled).
bool poll_one(JSContext* ctx, PendingCalls& calls, uint32_t number) {
  auto it = calls.calls.find(number);
  if (it == calls.calls.end()) return false;
  auto out = it->second.future->poll(wake_for(calls.cell, number));
  if (!out) return false;
  // The entry leaves the map before settling, so script run by resolve or reject already sees this
  // call gone from pending_call_count.
  Entry entry = std::move(it->second);
  calls.calls.erase(it);
  entry.future.reset();
  settle(ctx, entry, std::move(*out));
  return true;
}

}  // namespace

JSValue queue_pending_call(JSContext* ctx, el::PendingCall call, const std::string& name) {
  auto calls = calls_of(ctx, true);
  if (!calls) return js_throw_internal_error(ctx, name + ": the script host has no call queue");
  JSValue funcs[2];
  JSValue promise = JS_NewPromiseCapability(ctx, funcs);
  if (JS_IsException(promise)) return promise;
  Entry entry{nullptr, Value(ctx, funcs[0]), Value(ctx, funcs[1])};
  entry.future = call.call();
  if (!entry.future) {
    // A PendingCall whose call() gives no future yields an already rejected Promise and is never
    // registered.
    settle(ctx, entry, winlayer::err(el::HostError{2, name + ": the call was already started"}));
    return promise;
  }
  {
    // The engine's waker as it stands now; wakes from other threads use this copy.
    VmState* st = vm_state(ctx);
    std::lock_guard g(calls->cell->mu);
    calls->cell->waker = st && st->host ? st->host->waker : nullptr;
  }
  uint32_t number = calls->next_number();
  calls->calls.emplace(number, std::move(entry));
  poll_one(ctx, *calls, number);
  return promise;
}

void poll_pending_calls(JSContext* ctx) {
  auto calls = calls_of(ctx, false);
  if (!calls) return;
  std::vector<uint32_t> ready;
  {
    std::lock_guard g(calls->cell->mu);
    ready.swap(calls->cell->ready);
  }
  // Wakes that fire during these polls are kept for the next round (they woke the engine).
  std::sort(ready.begin(), ready.end());
  ready.erase(std::unique(ready.begin(), ready.end()), ready.end());
  for (uint32_t n : ready) poll_one(ctx, *calls, n);
}

void run_pending_calls(ScriptHost& host) {
  host.enter(BudgetPhase::CallIntoJs, [](JSContext* ctx) { poll_pending_calls(ctx); });
}

std::size_t pending_call_count(JSContext* ctx) {
  auto calls = calls_of(ctx, false);
  return calls ? calls->calls.size() : 0;
}

}  // namespace qev_js
