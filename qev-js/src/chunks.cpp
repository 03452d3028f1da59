/*
 * Bundle chunk imports for scripts: `__qev_import` checks each id, queues the chunks not yet
 * present for the host to fetch, and returns a promise kept in the VM's pending list. The host
 * collects names through take_chunk_requests and reports each one through chunk_arrived or
 * chunk_failed. Both paths, and every new import, run settle_ready_imports. It hands each import
 * whose ids are all present to a queued job, which calls a cached `(id) => import(id)` function. A
 * failed chunk rejects every pending import that lists it.
 */
#include "qev-js/src/chunks.h"

#include "qev-js/src/state.h"
#include "qev-js/src/value.h"

namespace qev_js {

namespace {

// Appends each iterated value's text; false with the exception pending.
bool read_iterable_strings(JSContext* ctx, JSValueConst iterable, std::vector<std::string>& out) {
  // Symbol.iterator is read from whatever the global `Symbol` holds at call time, then turned into
  // an atom for the property lookup.
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  Scoped symbol(ctx, JS_GetPropertyStr(ctx, global, "Symbol"));
  Scoped iter_key(ctx, JS_GetPropertyStr(ctx, symbol, "iterator"));
  JSAtom atom = JS_ValueToAtom(ctx, iter_key);
  Scoped method(ctx, JS_GetProperty(ctx, iterable, atom));
  JS_FreeAtom(ctx, atom);
  if (method.is_exception()) return false;
  if (!JS_IsFunction(ctx, method.get())) {
    js_throw_type_error(ctx, "value is not iterable");
    return false;
  }
  Scoped iterator(ctx, JS_Call(ctx, method, iterable, 0, nullptr));
  if (iterator.is_exception()) return false;
  if (!JS_IsObject(iterator.get())) {
    js_throw_type_error(ctx, "iterator is not an object");
    return false;
  }
  Scoped next(ctx, JS_GetPropertyStr(ctx, iterator, "next"));
  if (next.is_exception()) return false;
  for (;;) {
    Scoped result(ctx, JS_Call(ctx, next, iterator, 0, nullptr));
    if (result.is_exception()) return false;
    if (!JS_IsObject(result.get())) {
      js_throw_type_error(ctx, "iterator result is not an object");
      return false;
    }
    Scoped done(ctx, JS_GetPropertyStr(ctx, result, "done"));
    if (done.is_exception()) return false;
    if (JS_ToBool(ctx, done) > 0) return true;
    Scoped value(ctx, JS_GetPropertyStr(ctx, result, "value"));
    // A throwing `value` getter and a failed string conversion both end up as an empty result, so
    // they share the early-exit path below.
    auto text = value.is_exception() ? std::nullopt : js_value_to_string(ctx, value);
    if (!text) {
      // Early exit: let the iterator clean up, keeping the first exception.
      JSValue error = JS_GetException(ctx);
      Scoped ret(ctx, JS_GetPropertyStr(ctx, iterator, "return"));
      if (JS_IsFunction(ctx, ret.get())) JS_FreeValue(ctx, JS_Call(ctx, ret, iterator, 0, nullptr));
      JS_FreeValue(ctx, JS_GetException(ctx));  // a failing `return` does not hide the first error
      JS_Throw(ctx, error);
      return false;
    }
    out.push_back(std::move(*text));
  }
}

bool is_refused_char(uint32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\' || c == ':' || c == '?' ||
         c == '#' || c == '%';
}

// Queued by settle_ready_imports with the arguments resolve, reject and the primary id. Exactly
// one of the two functions is called with `outcome` on every path that finds the VM state.
JSValue run_chunk_import_job(JSContext* ctx, int, JSValueConst* argv) {
  JSValueConst resolve = argv[0], reject = argv[1];
  auto id = js_value_to_string(ctx, argv[2]);
  JSValue outcome;
  bool ok = false;
  if (!id) {
    outcome = JS_GetException(ctx);
  } else if (id->find('\0') != std::string::npos) {
    outcome = js_new_error(ctx, "TypeError", "bad chunk id");
  } else {
    // Dynamic import from a script named "bundle.js": the id resolves relative to it.
    VmState* st = vm_state(ctx);
    if (!st) return JS_UNDEFINED;
    // The importer is evaluated once per VM and cached in chunk_importer. If evaluating it fails,
    // the import is rejected with that error.
    if (!st->chunk_importer) {
      static const char src[] = "(id) => import(id)";
      JSValue f = JS_Eval(ctx, src, sizeof src - 1, "bundle.js", JS_EVAL_TYPE_GLOBAL);
      if (JS_IsException(f)) {
        outcome = JS_GetException(ctx);
        JS_FreeValue(ctx, JS_Call(ctx, reject, JS_UNDEFINED, 1, &outcome));
        JS_FreeValue(ctx, outcome);
        return JS_UNDEFINED;
      }
      st->chunk_importer = Value(ctx, f);
    }
    JSValue arg = JS_DupValue(ctx, argv[2]);
    // On success `outcome` is the promise from import(). Resolving with it makes the import's
    // promise follow the module load.
    outcome = JS_Call(ctx, st->chunk_importer.get(), JS_UNDEFINED, 1, &arg);
    JS_FreeValue(ctx, arg);
    if (JS_IsException(outcome)) outcome = JS_GetException(ctx);
    else ok = true;
  }
  JS_FreeValue(ctx, JS_Call(ctx, ok ? resolve : reject, JS_UNDEFINED, 1, &outcome));
  JS_FreeValue(ctx, outcome);
  return JS_UNDEFINED;
}

// The first argument is turned to text, so a missing one becomes "undefined". A second argument
// that is neither undefined nor null must be iterable, and its texts are added as further ids.
JSValue qev_import(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto first = js_value_to_string(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
  if (!first) return JS_EXCEPTION;
  std::vector<std::string> ids{*first};
  if (argc > 1 && !JS_IsUndefined(argv[1]) && !JS_IsNull(argv[1]))
    if (!read_iterable_strings(ctx, argv[1], ids)) return JS_EXCEPTION;
  // The first id that fails is_chunk_id does not throw. Instead a promise already rejected with a
  // TypeError is returned. For example, "a/b.js" is refused because of '/'.
  for (const auto& id : ids) {
    if (is_chunk_id(id)) continue;
    JSValue error = js_new_error(ctx, "TypeError", "'" + id + "' is not a chunk of this app");
    if (JS_IsException(error)) return error;
    JSValue funcs[2];
    JSValue promise = JS_NewPromiseCapability(ctx, funcs);
    // The resolving functions exist, and are freed, only when the promise capability was created.
    if (!JS_IsException(promise)) JS_FreeValue(ctx, JS_Call(ctx, funcs[1], JS_UNDEFINED, 1, &error));
    JS_FreeValue(ctx, error);
    if (!JS_IsException(promise)) {
      JS_FreeValue(ctx, funcs[0]);
      JS_FreeValue(ctx, funcs[1]);
    }
    return promise;
  }
  VmState* st = vm_state(ctx);
  if (!st) return js_throw_internal_error(ctx, "native module table is not installed");
  JSValue funcs[2];
  JSValue promise = JS_NewPromiseCapability(ctx, funcs);
  if (JS_IsException(promise)) return promise;
  auto& imports = st->chunk_imports;
  // Chunks already present are skipped. The `requested` set makes each missing id go to `to_fetch`
  // only once until chunk_arrived or chunk_failed erases it.
  for (const auto& id : ids) {
    if (st->modules.chunks.present(id)) continue;
    if (imports.requested.insert(id).second) imports.to_fetch.push_back(id);
  }
  // The pending entry owns the promise and both resolving functions, and `first` is kept as the
  // primary id. Settling right away sends an import whose chunks are all present straight to the
  // job queue.
  imports.pending.push_back({*first, ids, Value::dup(ctx, promise), Value(ctx, funcs[0]), Value(ctx, funcs[1])});
  settle_ready_imports(ctx);
  return promise;
}

}  // namespace

// Needs a ".js" suffix after a non-empty stem and no leading '.'. For example, "main.js" passes,
// while ".js", "x.mjs" and ".hidden.js" fail.
bool is_chunk_id(const std::string& id) {
  if (id.size() <= 3 || id.compare(id.size() - 3, 3, ".js") != 0 || id[0] == '.') return false;
  std::string stem = id.substr(0, id.size() - 3);
  for (size_t i = 0; i < stem.size();) {
    size_t at = i;
    auto c = utf8_next(stem, i);
    // When utf8_next yields no code point, the raw byte at `at` is tested instead, so a stray byte
    // such as 0x85 counts as a C1 control and is refused.
    if (is_refused_char(c ? *c : static_cast<unsigned char>(stem[at]))) return false;
  }
  return true;
}

bool install_qev_import(JSContext* ctx) {
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  // Defined writable and configurable but not enumerable, with a declared length of 2.
  return JS_DefinePropertyValueStr(ctx, global, "__qev_import", JS_NewCFunction(ctx, qev_import, "__qev_import", 2),
                                   JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE) >= 0;
}

// Splits the pending imports into ready ones (every id present) and waiting ones, keeping their
// order. Only the waiting ones stay in the list, so each ready import is settled once.
void settle_ready_imports(JSContext* ctx) {
  VmState* st = vm_state(ctx);
  if (!st) return;
  std::vector<PendingImport> ready, waiting;
  for (auto& p : st->chunk_imports.pending) {
    bool all = true;
    for (const auto& id : p.ids) all = all && st->modules.chunks.present(id);
    (all ? ready : waiting).push_back(std::move(p));
  }
  st->chunk_imports.pending = std::move(waiting);
  for (auto& p : ready) {
    JSValue id = JS_NewStringLen(ctx, p.primary.data(), p.primary.size());
    if (JS_IsException(id)) {
      JSValue e = JS_GetException(ctx);
      JS_FreeValue(ctx, JS_Call(ctx, p.reject.get(), JS_UNDEFINED, 1, &e));
      JS_FreeValue(ctx, e);
      continue;
    }
    // The job queue keeps its own references to the arguments, so `id` is freed right after
    // enqueueing. The import itself runs later from the job queue.
    JSValue args[3] = {p.resolve.get(), p.reject.get(), id};
    JS_EnqueueJob(ctx, run_chunk_import_job, 3, args);
    JS_FreeValue(ctx, id);
  }
}

void chunk_arrived(JSContext* ctx, const std::string& name, std::string source) {
  VmState* st = vm_state(ctx);
  // A chunk that is already loaded is ignored. Otherwise its source is stored, and any waiting
  // import that now has all of its chunks is settled.
  if (!st || st->modules.chunks.loaded.count(name)) return;
  st->modules.chunks.sources[name] = std::move(source);
  st->chunk_imports.requested.erase(name);
  settle_ready_imports(ctx);
}

void chunk_failed(JSContext* ctx, const std::string& name, const std::string& error) {
  VmState* st = vm_state(ctx);
  if (!st) return;
  auto& imports = st->chunk_imports;
  // Erasing the name from `requested` lets a later `__qev_import` queue the fetch again.
  imports.requested.erase(name);
  std::vector<PendingImport> failed, others;
  for (auto& p : imports.pending) {
    bool needs = std::find(p.ids.begin(), p.ids.end(), name) != p.ids.end();
    (needs ? failed : others).push_back(std::move(p));
  }
  imports.pending = std::move(others);
  for (auto& p : failed) {
    // For example, if importing "page.js" also needs "vendor.js" and that chunk fails, the message
    // is "could not load chunk 'vendor.js' (for 'page.js'): " followed by the host's error.
    std::string message = p.primary == name
                              ? "could not load chunk '" + name + "': " + error
                              : "could not load chunk '" + name + "' (for '" + p.primary + "'): " + error;
    JSValue e = js_new_error(ctx, "TypeError", message);
    if (JS_IsException(e)) e = JS_GetException(ctx);
    JS_FreeValue(ctx, JS_Call(ctx, p.reject.get(), JS_UNDEFINED, 1, &e));
    JS_FreeValue(ctx, e);
  }
}

void take_chunk_requests(JSContext* ctx, std::vector<std::string>& out) {
  VmState* st = vm_state(ctx);
  if (!st) return;
  // The moved-from strings are then cleared, so each name is handed out once per request.
  for (auto& n : st->chunk_imports.to_fetch) out.push_back(std::move(n));
  st->chunk_imports.to_fetch.clear();
}

}  // namespace qev_js
