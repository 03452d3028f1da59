/*
 * Checks how bundle chunks are named and loaded at run time. A script call to __qev_import queues
 * a request for each chunk not yet known, take_chunk_requests drains that queue, and deliver_chunk
 * or fail_chunk settles the promises waiting on that chunk. A chunk that compiles becomes a module
 * that later imports share, while one that fails or does not compile is dropped, so the next
 * import asks for it again.
 */
#include <gtest/gtest.h>

#include "qev-js/src/chunks.h"
#include "qev-js/tests/support.h"

namespace qev_js {
namespace {

using testing::make_host;
using testing::run;

TEST(ChunkIds, AcceptedAndRefusedNames) {
  // Each accepted id is a non-empty stem ending in .js, and spaces, inner dots and hyphens are
  // allowed in the stem.
  for (const char* id : {"a.b-c d.js", "\xc3\xa9t\xc3\xa9.js", "x.js", "bundle.js"}) EXPECT_TRUE(is_chunk_id(id)) << id;
  // Refused: another extension, an empty or dot-led stem, path separators of either kind, parent
  // steps, and colon, percent, tab, question mark and hash characters.
  for (const char* id : {"../x.js", ".js", "x.mjs", "a/b.js", "a:b.js", "a%20.js", "a\tb.js", "a\\b.js", "a?.js",
                         "a#.js", ".x.js", "\xc2\x85.js"})
    EXPECT_FALSE(is_chunk_id(id)) << id;
}

TEST(ChunkImports, WaitForTheirChunksAndSettleInCallOrder) {
  auto host = make_host();
  ASSERT_TRUE(host->load_bundle_source(R"(
    globalThis.log = [];
    __qev_import("x.js").then((m) => log.push("first " + m.value));
    __qev_import("x.js").then((m) => log.push("second " + m.value));
    __qev_import("bundle.js").then(() => log.push("bundle"));
  )").ok());
  // bundle.js settles with no request, while both x.js imports still wait.
  EXPECT_EQ(run(*host, "log"), R"(["bundle"])");
  // Two imports of the same pending chunk give a single request, and a second take finds the queue
  // empty.
  EXPECT_EQ(host->take_chunk_requests(), (std::vector<std::string>{"x.js"}));
  EXPECT_TRUE(host->take_chunk_requests().empty());
  host->deliver_chunk("x.js", "export const value = 42;");
  // Delivery runs the handlers in the order the imports were made.
  EXPECT_EQ(run(*host, "log"), R"(["bundle","first 42","second 42"])");
  // A chunk becomes a module once; later imports share it and ask for nothing.
  run(*host, "__qev_import('x.js').then((m) => log.push(m.value === 42))");
  EXPECT_EQ(run(*host, "log.length"), "4");
  EXPECT_TRUE(host->take_chunk_requests().empty());
}

TEST(ChunkImports, InvalidIdsRejectAndBadDependencyListsThrow) {
  auto host = make_host();
  run(*host, "globalThis.out = []; __qev_import('../x.js').catch((e) => out.push(e instanceof TypeError, e.message));"
             "__qev_import('ok.js', ['a/b.js']).catch((e) => out.push(e.message));");
  EXPECT_EQ(run(*host, "out"), R"([true,"'../x.js' is not a chunk of this app","'a/b.js' is not a chunk of this app"])");
  // Ids are checked before anything is asked for: a bad id rejects with a TypeError, a bad
  // dependency rejects the import of ok.js itself, and neither queues a request.
  EXPECT_TRUE(host->take_chunk_requests().empty());
  // A dependency list that cannot be iterated throws at once instead of giving a rejected promise,
  // while null counts as no list.
  EXPECT_EQ(run(*host, "__qev_import('a.js', 5)"), "throws: Error: value is not iterable");
  EXPECT_EQ(run(*host, "__qev_import('a.js', { [Symbol.iterator]() { return 1; } })"),
            "throws: Error: iterator is not an object");
  EXPECT_EQ(run(*host, "typeof __qev_import('a.js', null).then"), "function");
}

TEST(ChunkImports, AFailingDependencyRejectsEveryImportThatNeedsIt) {
  auto host = make_host();
  run(*host,
      "globalThis.out = [];"
      "__qev_import('a.js', ['b.js']).catch((e) => out.push(e instanceof TypeError, e.message));"
      "__qev_import('b.js').catch((e) => out.push(e.message));"
      "__qev_import('c.js').then(() => out.push('c loaded'));");
  // Requests follow first use: a.js, then its dependency b.js, then c.js, with b.js asked for once
  // though two imports need it.
  EXPECT_EQ(host->take_chunk_requests(), (std::vector<std::string>{"a.js", "b.js", "c.js"}));
  host->fail_chunk("b.js", "e");
  // The import that needed b.js as a dependency names both chunks in its message, and c.js is
  // untouched by the failure.
  EXPECT_EQ(run(*host, "out"),
            R"([true,"could not load chunk 'b.js' (for 'a.js'): e","could not load chunk 'b.js': e"])");
  // Forgotten after the failure: a new import asks for it again.
  run(*host, "__qev_import('b.js')");
  EXPECT_EQ(host->take_chunk_requests(), (std::vector<std::string>{"b.js"}));
  host->deliver_chunk("c.js", "export default 1;");
  EXPECT_EQ(run(*host, "out.length"), "4");
}

TEST(ChunkImports, AChunkThatDoesNotCompileFailsAndIsGone) {
  auto host = make_host();
  run(*host, "globalThis.out = []; __qev_import('bad.js').catch((e) => out.push(e.message));");
  EXPECT_EQ(host->take_chunk_requests(), (std::vector<std::string>{"bad.js"}));
  host->deliver_chunk("bad.js", "export const = ;");
  run(*host, "__qev_import('bad.js').catch((e) => out.push(e.message));");
  // A compile failure drops the chunk just as fail_chunk does, so the new import requests it
  // again.
  EXPECT_EQ(host->take_chunk_requests(), (std::vector<std::string>{"bad.js"}));
  host->fail_chunk("bad.js", "gone");
  auto out = run(*host, "out");
  EXPECT_NE(out.find("variable name expected"), std::string::npos) << out;
  EXPECT_NE(out.find("could not load chunk 'bad.js': gone"), std::string::npos) << out;
}

TEST(ChunkImports, AFailedChunkIsGoneForLaterImports) {
  auto host = make_host();
  host->enter(BudgetPhase::CallIntoJs, [](JSContext* ctx) { chunk_arrived(ctx, "late.js", "export const = 1;"); });
  run(*host, "globalThis.out = []; import('late.js').catch((e) => out.push(e.message));");
  run(*host, "import('late.js').catch((e) => out.push(e instanceof ReferenceError, e.message));");
  EXPECT_EQ(run(*host, "out"),
            R"x(["variable name expected",true,"could not load module 'late.js' (only registered native modules and bundle chunks can be imported at run time)"])x");
}

TEST(ChunkImports, ChunksImportOneAnotherByRelativeNames) {
  auto host = make_host();
  run(*host, "globalThis.out = []; __qev_import('main.js', ['dep.js']).then((m) => out.push(m.total));");
  host->deliver_chunk("dep.js", "export const base = 40;");
  // Inside a chunk, './dep.js' names the chunk dep.js, so total is 40 + 2.
  host->deliver_chunk("main.js", "import { base } from './dep.js'; export const total = base + 2;");
  EXPECT_EQ(run(*host, "out"), "[42]");
}

}  // namespace
}  // namespace qev_js
