/*
 * Table-driven tests of resource. Each case appends a script to kPrelude, runs it as a bundle on a
 * fresh host and compares the logged lines joined by '|'. show logs the state word, the loading
 * flag, the value and the error, in that order. later waits several microtask turns before calling
 * its function.
 */
#include <gtest/gtest.h>

#include "qev-js/tests/script_support.h"

namespace qev_js {
namespace {

using testing::joined;
using testing::make_host;
using testing::run_bundle;

// later chains four then steps before f. This gives a promise settled just before it is called
// time to be taken in by the resource, so show sees the settled state.
constexpr const char* kPrelude =
    "import { signal, effect, resource } from 'qev';\n"
    "const log = (...a) => console.log(a.map(String).join(' '));\n"
    "const show = (r) => log(r.state(), r.loading(), r(), r.error());\n"
    "const later = (f) => Promise.resolve().then(() => 0).then(() => 0).then(() => 0).then(f);\n";

// The state word goes through these values. A null source gives unresolved, a false source starts
// no fetch, and a fetch with no value is pending. A fetch over an existing value, even undefined,
// is refreshing; a value makes it ready; and a throw or rejection makes it errored, keeping any
// earlier value. Refetches and source changes abort the previous signal and ignore its late
// result. mutate returns what it stored and changes the state only when no fetch is in flight.
TEST(ScriptResource, StatesAcrossFetches) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected;
  } cases[] = {
      {"a plain value settles during creation", "show(resource(() => 42));", "ready false 42 undefined"},
      {"an initial value then a pending promise",
       "let done; const r = resource(() => new Promise((res) => { done = res; }), { initialValue: 0 });"
       "show(r); done(9); later(() => show(r));",
       "refreshing true 0 undefined|ready false 9 undefined"},
      {"an initial value that is undefined still counts",
       "const r = resource(() => new Promise(() => {}), { initialValue: undefined }); log(r.state());", "refreshing"},
      {"without a value the fetch is pending",
       "const r = resource(() => new Promise(() => {})); show(r);", "pending true undefined undefined"},
      {"a source that declines keeps the resource unresolved",
       "const id = signal(null); const r = resource(() => id(), (v, info) => { log('fetch', v, info.refetching); return v * 2; });"
       "show(r); id.set(4); show(r); id.set(false); show(r);",
       "unresolved false undefined undefined|fetch 4 false|ready false 8 undefined|ready false 8 undefined"},
      {"a plain source value is passed through",
       "const r = resource('x', (v) => v + '!'); show(r);", "ready false x! undefined"},
      {"refetch aborts the outstanding fetch and ignores its result",
       "const pending = []; const r = resource((info) => new Promise((res) => pending.push({ res, info })));"
       "r.refetch(); r.refetch(); log(pending.length, pending.map((p) => p.info.signal.aborted).join(','),"
       "pending.map((p) => p.info.refetching).join(','));"
       "pending[0].res('first'); pending[1].res('second'); pending[2].res('third');"
       "later(() => show(r));",
       "3 true,true,false false,true,true|ready false third undefined"},
      {"mutate while pending keeps the state; the settlement replaces the value",
       "let done; const r = resource(() => new Promise((res) => { done = res; })); r.mutate(5); show(r);"
       "done(6); later(() => show(r));",
       "pending true 5 undefined|ready false 6 undefined"},
      {"mutate when idle makes the resource ready",
       "const r = resource(() => { throw 'no'; }); show(r); r.mutate(1); show(r);",
       "errored false undefined no|ready false 1 undefined"},
      {"a rejection after a success keeps the value",
       "let fail = false; const r = resource(() => fail ? Promise.reject('bad') : 1);"
       "fail = true; r.refetch(); later(() => show(r));",
       "errored false 1 bad"},
      {"a throwing then settles as failed",
       "const r = resource(() => ({ then() { throw 'then' } })); show(r);", "errored false undefined then"},
      {"a fetcher that is not a function is refused",
       "try { resource(1, 2); } catch (e) { log(e.name, e.message); }",
       "TypeError resource: the fetcher is not a function"},
      {"a source change aborts the fetch in flight and drops its late result",
       "const id = signal(1); const pending = [];"
       "const r = resource(id, (v, info) => new Promise((res) => pending.push({ v, res, info })));"
       "id.set(2); log(pending.map((p) => p.v + ':' + p.info.signal.aborted).join(','), pending[0].info.signal.reason.name);"
       "pending[1].res('two'); pending[0].res('one'); later(() => show(r));",
       "1:true,2:false AbortError|ready false two undefined"},
      {"mutate answers the value it stored",
       "const r = resource(() => 1); log(r.mutate(7), r(), r.state());", "7 7 ready"},
      {"methods taken off the resource stay bound to it",
       "const r = resource(() => 1); const { refetch, mutate, state, loading } = r;"
       "log(state(), loading(), refetch(), mutate(3), r());",
       "ready false undefined 3 3"},
      {"disposing the owner aborts the fetch in flight",
       "const s = signal(0); const infos = [];"
       "effect(() => { s(); resource((i) => { infos.push(i); return new Promise(() => {}); }); });"
       "s.set(1); log(infos.map((i) => i.signal.aborted).join(','));",
       "true,false"},
      {"effects follow the state word",
       "let done; const r = resource(() => new Promise((res) => { done = res; }));"
       "effect(() => log('state', r.state())); done(1); later(() => log('end'));",
       "state pending|state ready|end"},
  };
  // Each case gets a fresh host, so a promise left pending by one case cannot settle or log in
  // another.
  for (const auto& c : cases) {
    auto host = make_host();
    auto r = run_bundle(*host, std::string(kPrelude) + c.body);
    EXPECT_EQ(r.load_error, "") << c.name;
    EXPECT_EQ(joined(r.log), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qev_js
