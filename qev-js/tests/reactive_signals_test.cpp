/*
 * Table-driven tests of the qev signal library. Each case is a script body appended to a prelude
 * that imports the library and defines log. It runs as a bundle in a fresh host, and the logged
 * lines joined by '|' must equal the expected string. The cases pin down equality modes, memo and
 * effect scheduling, batching, the run limit, refusals on foreign receivers, error boundaries and
 * contexts.
 */
#include <gtest/gtest.h>

#include "qev-js/tests/script_support.h"

namespace qev_js {
namespace {

using testing::joined;
using testing::make_host;
using testing::run_bundle;

struct Case {
  const char* name;
  const char* body;      // runs after the import line
  const char* expected;  // logged lines joined with "|"
};

// Runs every case in its own host, so no signal or effect carries over between cases. A load error
// and a log mismatch are both reported with the case name. A host that fails to build returns from
// this function through ASSERT_TRUE, skipping the remaining cases.
void run_cases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    auto host = make_host();
    ASSERT_TRUE(host);
    std::string source =
        "import { signal, computed, effect, batch, untracked, cleanup, resource, context, ErrorBoundary } from 'qev';\n"
        "const log = (...a) => console.log(a.map(String).join(' '));\n";
    source += c->body;
    auto r = run_bundle(*host, source);
    EXPECT_EQ(r.load_error, "") << c->name;
    EXPECT_EQ(joined(r.log), c->expected) << c->name;
  }
}

// An effect logs once when created, so each expected string starts with that first run. A repeated
// value notifies nobody, while NaN always counts as a change. equals:false notifies on every set,
// and a custom function decides by its own rule. Options that are not an object, or equals:true,
// give strict equality. A throwing equals still stores the value and notifies before its error
// reaches the setter's caller.
TEST(ScriptSignals, EqualityModesDecideWhatNotifies) {
  const Case cases[] = {
      {"same value notifies nobody",
       "const s = signal(1); effect(() => log('run', s())); s.set(1); s.set(2);", "run 1|run 2"},
      {"NaN always counts as a change",
       "const s = signal(NaN); effect(() => log('run', s())); s.set(NaN);", "run NaN|run NaN"},
      {"equals false notifies every set",
       "const s = signal(1, { equals: false }); effect(() => log('run', s())); s.set(1); s.set(1);",
       "run 1|run 1|run 1"},
      {"custom equals compares ids",
       "const s = signal({ id: 1, v: 'a' }, { equals: (a, b) => a.id === b.id });"
       "effect(() => log('run', s().v)); s.set({ id: 1, v: 'b' }); s.set({ id: 2, v: 'c' });",
       "run a|run c"},
      {"options that are not an object give strict equality",
       "const s = signal(1, 7); effect(() => log('run', s())); s.set(1); s.set(2);", "run 1|run 2"},
      {"equals true is strict",
       "const s = signal(1, { equals: true }); effect(() => log('run', s())); s.set(1);", "run 1"},
      {"memo equality skips dependants",
       "const s = signal(1); const even = computed(() => s() % 2 === 0);"
       "effect(() => log('even', even())); s.set(3); s.set(4);",
       "even false|even true"},
      {"a throwing equality counts as a change and reaches the caller",
       "const s = signal(1, { equals: () => { throw new Error('eq'); } }); effect(() => log('run', s()));"
       "try { s.set(2); } catch (e) { log('caught', e.message); } log('now', s());",
       "run 1|run 2|caught eq|now 2"},
      {"update passes the current value and set returns undefined",
       "const s = signal(2); log(s.set(3)); s.update((v) => v * 10); log(s());", "undefined|30"},
  };
  run_cases(std::begin(cases), std::end(cases));
}

// A computed runs once at creation with undefined as the previous value. An effect's returned
// function runs before its next run. A batch gives one re-run and defers effects made inside it to
// its close. In a flush, memos recompute before effects run. Errors from a memo or effect reach
// the script that wrote, and the first error wins. A failing memo throws again on read until a
// later write lets it succeed.
TEST(ScriptSignals, MemosEffectsAndBatches) {
  const Case cases[] = {
      {"computed runs at once with undefined",
       "const m = computed((prev) => { log('compute', prev); return 5; }); log(m());", "compute undefined|5"},
      {"an effect reading a memo follows it",
       "const s = signal(1); const m = computed(() => s() * 2); effect(() => log('m', m())); s.set(2);",
       "m 2|m 4"},
      {"a returned function cleans up before each run",
       "const s = signal(1); effect(() => { const v = s(); log('run', v); return () => log('clean', v); });"
       "s.set(2);",
       "run 1|clean 1|run 2"},
      {"cleanup without an owner is never called and is returned",
       "const f = () => log('never'); log(cleanup(f) === f);", "true"},
      {"one re-run per batch",
       "const a = signal(1), b = signal(2); effect(() => log('sum', a() + b()));"
       "batch(() => { a.set(10); b.set(20); });",
       "sum 3|sum 30"},
      {"an effect made in a batch runs when it closes",
       "batch(() => { effect(() => log('effect')); log('body'); }); log('after');", "body|effect|after"},
      {"batch returns the result or undefined and throws after closing",
       "const s = signal(0); effect(() => log('s', s())); log(batch(() => 7));"
       "try { batch(() => { s.set(1); throw new Error('bad'); }); } catch (e) { log('caught', e.message); }",
       "s 0|7|s 1|caught bad"},
      {"untracked reads make no dependency",
       "const a = signal(1), b = signal(1); effect(() => log('run', a(), untracked(() => b())));"
       "b.set(2); a.set(3);",
       "run 1 1|run 3 2"},
      {"computations run before effects in one flush",
       "const s = signal(0); effect(() => log('effect', s())); const m = computed(() => { log('memo', s()); return s(); });"
       "effect(() => log('effect2', m())); s.set(1);",
       "effect 0|memo 0|effect2 0|memo 1|effect 1|effect2 1"},
      {"a failing memo keeps its value and recomputes at the next read",
       "const s = signal(1); const m = computed(() => { if (s() === 2) throw new Error('two'); return s(); });"
       "try { s.set(2); } catch (e) { log('caught', e.message); }"
       "try { log(m()); } catch (e) { log('again', e.message); } s.set(3); log(m());",
       "caught two|again two|3"},
      {"an effect error reaches the script caller",
       "const s = signal(0); effect(() => { if (s() > 0) throw new Error('boom ' + s()); });"
       "try { s.set(1); } catch (e) { log(e.message); } s.set(0); log('ok');",
       "boom 1|ok"},
      {"the first of two errors wins",
       "const s = signal(0); effect(() => { if (s()) throw new Error('first'); });"
       "effect(() => { if (s()) throw new Error('second'); });"
       "try { s.set(1); } catch (e) { log(e.message); }",
       "first"},
  };
  run_cases(std::begin(cases), std::end(cases));
}

// An effect that writes what it reads is stopped with a loop error thrown to the code that created
// it. The run count lands above 999999 and at most 1000001, and the signal stays writable
// afterwards. When a batch body throws, its error is reported instead of the runaway error from
// the same flush.
TEST(ScriptSignals, TheRunLimitStopsALoopAndReachesTheCaller) {
  const Case cases[] = {
      {"an effect feeding itself",
       "const s = signal(0); let runs = 0;"
       "try { effect(() => { runs++; s.set(s() + 1); }); log('returned'); } catch (e) { log(e.message); }"
       "log(runs > 999999, runs <= 1000001);"
       "s.set(-1); log('usable', s());",
       "potential infinite loop: an effect keeps changing what it reads|true true|usable -1"},
      {"the first pending error wins over the runaway error of the same flush",
       "const s = signal(0); effect(() => { if (s() > 0) s.set(s() + 1); });"
       "try { batch(() => { s.set(1); throw new Error('mine'); }); } catch (e) { log(e.message); }"
       "s.set(-5); log('after', s());",
       "mine|after -5"},
  };
  run_cases(std::begin(cases), std::end(cases));
}

// Only the outermost batch flushes, so the effect sees both nested writes in one run after the
// outer body ends. A batch opened by an effect during a flush only queues its write for that
// flush, so the dependent effect runs once with 3.
TEST(ScriptSignals, NestedBatchesFlushOnceAtTheOutermostEnd) {
  const Case cases[] = {
      {"an inner batch neither opens nor drains the queue",
       "const a = signal(0), b = signal(0); effect(() => log('run', a(), b()));"
       "batch(() => { batch(() => a.set(1)); log('inner done'); b.set(2); log('outer body done'); }); log('end');",
       "run 0 0|inner done|outer body done|run 1 2|end"},
      {"a batch started by an effect during a flush only marks",
       "const a = signal(0), b = signal(0); effect(() => { const v = a(); batch(() => b.set(v)); });"
       "effect(() => log('b', b())); a.set(3);",
       "b 0|b 3"},
  };
  run_cases(std::begin(cases), std::end(cases));
}

// Signals and memos are plain functions. set and update called on a receiver that is not a signal,
// such as an object, a memo or a number, throw a TypeError. An error from the update function
// passes through, and the value stays unchanged.
TEST(ScriptSignals, ClassesAndRefusals) {
  const Case cases[] = {
      {"signals and memos are functions",
       "const s = signal(1); const m = computed(() => 1); log(typeof s, typeof m, typeof s.set, s instanceof Function);",
       "function function function true"},
      {"set on something that is not a signal",
       "const s = signal(1); for (const t of [{}, computed(() => 1), 5]) {"
       "try { s.set.call(t, 2); } catch (e) { log(e.constructor.name, e.message); } }"
       "try { s.update.call({}, (v) => v); } catch (e) { log(e.message); }",
       "TypeError not a live signal|TypeError not a live signal|TypeError not a live signal|not a live signal"},
      {"a throwing update function propagates as is",
       "const s = signal(1); try { s.update(() => { throw new RangeError('r'); }); } catch (e) { log(e.name, s()); }",
       "RangeError 1"},
  };
  run_cases(std::begin(cases), std::end(cases));
}

// When two memos under one ErrorBoundary fail in the same flush, only the first error reaches the
// fallback. A context returns its default outside a Provider and the provided value inside the
// Provider's children.
TEST(ScriptSignals, ErrorBoundariesAndContexts) {
  const Case cases[] = {
      {"two throwing memos under one boundary deliver the first error",
       "const boom = signal(false); const seen = [];"
       "const b = ErrorBoundary({ fallback: (e) => { seen.push(e.message); return null; }, get children() {"
       "  return () => { computed(() => { if (boom()) throw new Error('one'); });"
       "                computed(() => { if (boom()) throw new Error('two'); }); return null; }; } });"
       "effect(() => { b(); });"
       "boom.set(true); log(seen.join(','));",
       "one"},
      {"context default and provided values",
       "const Theme = context('light'); log(Theme());"
       "Theme.Provider({ value: 'dark', children: () => { log('inside', Theme()); return null; } });",
       "light|inside dark"},
  };
  run_cases(std::begin(cases), std::end(cases));
}

}  // namespace
}  // namespace qev_js
