/*
 * Checks the keyed list helper each from qev:rt and the Each component built on it. rowsOf renders
 * rows that log when made, each time their index or item changes, and when cleaned up, so
 * run_steps can compare the log of each script step on one shared host to see which rows were
 * kept, made or dropped.
 */
#include <gtest/gtest.h>

#include "qev-js/tests/script_support.h"

namespace qev_js {
namespace {

using testing::joined;
using testing::LogCapture;
using testing::run;

// o makes keyed objects whose names read as k plus the id.
constexpr const char* kPrelude =
    "import { each } from 'qev:rt';\n"
    "import { signal, effect, cleanup } from 'qev';\n"
    "globalThis.log = (...a) => console.log(a.map(String).join(' '));\n"
    // Each row logs when it is made, when its index changes and when it goes.
    "globalThis.rowsOf = (list, key) => each(list, (item, index) => {\n"
    "  const name = String(item());\n"
    "  log('make', name);\n"
    "  effect(() => log(name, 'at', index(), 'holds', String(item())));\n"
    "  cleanup(() => log('gone', name));\n"
    "  return name;\n"
    "}, key);\n"
    "globalThis.o = (id) => ({ id, toString() { return 'k' + String(id); } });\n"
    "Object.assign(globalThis, { signal, effect, each });\n";

struct Step {
  const char* js;
  const char* logged;
};

// setup only labels failures; all steps share one host, and each step gets its own capture.
void run_steps(const char* setup, std::initializer_list<Step> steps) {
  auto host = testing::prelude_host(kPrelude);
  for (const auto& s : steps) {
    LogCapture capture;
    // The appended 0 makes each step's result the same, so only the log tells steps apart.
    EXPECT_EQ(run(*host, std::string(s.js) + "; 0"), "0") << setup << " / " << s.js;
    EXPECT_EQ(joined(capture.messages("js")), s.logged) << setup << " / " << s.js;
  }
}

// For the identity steps, going from ['a','b','c'] to ['c','a'] cleans up b and only re-logs the
// moved rows, a second 'c' gets a new row, and dropping it cleans one up. By index, going from
// ['a','b'] to ['x','b','c'] keeps row a, which now holds x, leaves b silent and makes c.
TEST(ScriptEach, RowsAreKeptByKeyAndMadeOnlyWhenNew) {
  // Items by identity: reordering keeps rows and only moves their index.
  run_steps("items", {
                         {"globalThis.l = signal(['a', 'b', 'c']); globalThis.m = rowsOf(l); log(m().join())",
                          "make a|a at 0 holds a|make b|b at 1 holds b|make c|c at 2 holds c|a,b,c"},
                         {"l.set(['c', 'a']); log(m().join())", "gone b|c at 0 holds c|a at 1 holds a|c,a"},
                         {"l.set(['c', 'a', 'c']); log(m().join())", "make c|c at 2 holds c|c,a,c"},
                         {"l.set(['a', 'c']); log(m().join())", "gone c|a at 0 holds a|c at 1 holds c|a,c"},
                     });
  // By position: rows stay, their items change (the row effects run once the list is done).
  run_steps("index", {
                         {"globalThis.l = signal(['a', 'b']); globalThis.m = rowsOf(l, 'index'); m(); 0",
                          "make a|a at 0 holds a|make b|b at 1 holds b"},
                         {"l.set(['x', 'b', 'c']); log(m().join())", "make c|a at 0 holds x|c at 2 holds c|a,b,c"},
                         {"l.set([]); log(m().length)", "gone a|gone b|gone c|0"},
                     });
  // A key function; numbers by value, with -0 as 0 and NaN as NaN: no row is made again.
  run_steps("key", {
                       {"globalThis.l = signal([o(1), o(NaN), o(0)]); globalThis.m = rowsOf(l, (item) => item.id); m(); 0",
                        "make k1|k1 at 0 holds k1|make kNaN|kNaN at 1 holds kNaN|make k0|k0 at 2 holds k0"},
                       {"l.set([o(-0), o(NaN), o(1)]); log(m().join())",
                        "k0 at 0 holds k0|kNaN at 1 holds kNaN|k1 at 2 holds k1|k0,kNaN,k1"},
                   });
}

TEST(ScriptEach, TheEachComponentReadsOfChildrenAndKey) {
  auto host = testing::prelude_host(kPrelude);
  // made is 3: the rows for ids 1 and 2 are kept on reorder, and their text still shows the index
  // they were made at.
  EXPECT_EQ(run(*host, "globalThis.l = signal([{ id: 1 }, { id: 2 }]); let made = 0;"
                       "globalThis.m = Each({ get of() { return l(); }, key: (item) => item.id,"
                       "  children: (item, index) => { made++; return item().id + '@' + index(); } });"
                       "l.set([{ id: 2 }, { id: 1 }, { id: 3 }]); [m().join(), made].join(' ')"),
            "2@1,1@0,3@2 3");
  EXPECT_EQ(run(*host, "try { Each({ get children() { throw new Error('read'); } }) } catch (e) { e.message }"), "read");
  // With no props at all, Each gives an empty list.
  EXPECT_EQ(run(*host, "Each()().length"), "0");
}

TEST(ScriptEach, FailuresAndOddLists) {
  auto host = testing::prelude_host(kPrelude);
  // A list that is not an array, or no list at all, gives no rows.
  EXPECT_EQ(run(*host, "const odd = [rowsOf(() => 5)(), rowsOf(undefined)(), rowsOf(() => null)()];"
                       "odd.map((o) => o.length).join()"),
            "0,0,0");
  LogCapture capture;
  // A render that throws makes nothing; the rows made before it stay until the list moves on.
  EXPECT_EQ(run(*host, "globalThis.l = signal(['a']);"
                       "globalThis.m = each(l, (item) => { if (item() === 'bad') throw new Error('no ' + item());"
                       "  effect(() => log('row', item())); return item(); }); m().join()"),
            "a");
  // A throwing render propagates from the read of the list.
  EXPECT_EQ(run(*host, "try { l.set(['a', 'bad']); m() } catch (e) { e.message }"), "no bad");
  EXPECT_EQ(run(*host, "l.set(['a']); m().join()"), "a");
  EXPECT_EQ(run(*host, "try { each(() => { throw new TypeError('list'); }, () => 1)() } catch (e) { e.message }"),
            "list");
  EXPECT_EQ(run(*host, "try { each(l, () => 1, () => { throw new RangeError('key'); })() } catch (e) { e.message }"),
            "key");
  // Row a's effect ran once: neither the failed update nor the return to ['a'] remade or re-ran
  // it.
  EXPECT_EQ(joined(capture.messages("js")), "row a");
}

}  // namespace
}  // namespace qev_js
