/*
 * Tests the Blob layer: the reader of Blob and File options, FormData's set on a plain entry list
 * and type normalisation, then the script classes Blob, File and FormData run end to end on a
 * host.
 */
#include "qev-js/src/web/blob.h"

#include <gtest/gtest.h>

#include "qev-js/tests/web_support.h"

namespace qev_js::web {
namespace {

TEST(BlobOptionsReader, DefaultsConversionsAndErrors) {
  auto host = testing::make_host();
  // Each case evaluates `js` as the options value. The cases show that endings match
  // case-sensitively and only 'native' or 'transparent' pass. Types are lowercased and dropped
  // when not ASCII, and a null type becomes the string 'null'. lastModified is truncated toward
  // zero, with null read as 0.
  struct Case {
    std::string js;
    std::string out;  // "type|native|lastModified" or the error message
  } cases[] = {
      {"undefined", "|false|none"},
      {"null", "|false|none"},
      {"5", "options must be an object"},
      {"({endings: 'native'})", "|true|none"},
      {"({endings: 'transparent', type: 'Text/HTML'})", "text/html|false|none"},
      {"({endings: undefined})", "|false|none"},
      {"({endings: 'Native'})", "invalid endings `Native`"},
      {"({endings: null})", "invalid endings `null`"},
      {"({type: 't\\u00e9xt'})", "|false|none"},
      {"({type: null})", "null|false|none"},
      {"({lastModified: 1.9})", "|false|1"},
      {"({lastModified: -1.9})", "|false|-1"},
      {"({lastModified: null})", "|false|0"},
      {"({get endings() { throw new Error('getter'); }})", "getter"},
      // An invalid `endings` is reported before the other getters run.
      {"({endings: 'x', get type() { throw new Error('type read'); }})", "invalid endings `x`"},
      {"(() => { const o = () => 0; o.type = 'A'; return o; })()", "a|false|none"},
  };
  for (const auto& c : cases) {
    host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
      Scoped v(ctx, JS_Eval(ctx, c.js.c_str(), c.js.size(), "t.js", JS_EVAL_TYPE_GLOBAL));
      // A failed read leaves its exception pending, and the else branch takes it to read the
      // message.
      auto o = read_blob_options(ctx, v);
      std::string out;
      if (o) {
        out = o->type + "|" + (o->native_endings ? "true" : "false") + "|" +
              (o->last_modified ? fmt::format("{}", *o->last_modified) : "none");
      } else {
        Scoped e(ctx, JS_GetException(ctx));
        out = js_string_property(ctx, e, "message").value_or("?");
      }
      EXPECT_EQ(out, c.out) << c.js;
    });
  }
}

TEST(FormDataSet, ReplacesTheFirstAndDropsLaterEntriesOfTheName) {
  auto names = [](const std::vector<FormDataEntry>& entries) {
    std::string out;
    for (const auto& e : entries) out += e.name + "=" + std::get<std::string>(e.value) + " ";
    return out;
  };
  // Three entries share the name `a`: the first is replaced in place, the later two are removed,
  // and all three old entries come back as released. A new name is appended and releases nothing.
  std::vector<FormDataEntry> entries{{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}, {"a", "5"}};
  auto released = form_data_set(entries, {"a", "new"});
  EXPECT_EQ(names(entries), "a=new b=2 c=4 ");
  EXPECT_EQ(names(released), "a=1 a=3 a=5 ");
  released = form_data_set(entries, {"d", "6"});
  EXPECT_EQ(names(entries), "a=new b=2 c=4 d=6 ");
  EXPECT_TRUE(released.empty());
}

TEST(BlobType, Normalised) {
  // The whole type is lowercased, and a control character such as DEL or a tab anywhere makes the
  // result empty.
  EXPECT_EQ(normalize_blob_type("Text/Plain;Charset=UTF-8"), "text/plain;charset=utf-8");
  EXPECT_EQ(normalize_blob_type("a\x7F"), "");
  EXPECT_EQ(normalize_blob_type("tab\t"), "");
  EXPECT_EQ(normalize_blob_type(""), "");
}

}  // namespace
}  // namespace qev_js::web

namespace qev_js::web {
namespace {

TEST(BlobClasses, MembersOfBlobFileAndFormData) {
  // The mock clock is installed for this test, so a File made without lastModified reads 5000.
  auto clock = std::make_shared<qev_core::MockClock>(qev_core::Instant{1, 0}, 5000.75);
  auto guard = qev_core::clock_install(qev_core::Clock{clock});
  auto host = testing::make_host();
  // The cases show native endings turning one newline into two bytes (size 4) and slice(5, 12)
  // keeping 7 bytes. They also show a FormData key iterator not seeing entries appended after it
  // was made, a missing name in get read as 'undefined', and set's filename check coming before
  // the name is converted.
  struct Case {
    const char* js;
    const char* out;
  } cases[] = {
      {"new Blob(['ab', new Uint8Array([99])], {type: 'Text/Plain'}).type", "text/plain"},
      {"new Blob(['ab', new Uint8Array([99])]).size", "3"},
      {"new Blob(['a\\nb'], {endings: 'native'}).size", "4"},
      {"new Blob([], 5)", "throws TypeError: options must be an object"},
      {"new Blob([], {endings: 'Native'})", "throws TypeError: invalid endings `Native`"},
      {"new Blob(['0123456789abcdef']).slice(5, 12).size", "7"},
      {"new File(['x'], 'f.txt', {lastModified: 1.9}).name + ' ' + new File(['x'], 'f', {lastModified: 1.9}).lastModified",
       "f.txt 1"},
      {"new File(['x'], 'f').lastModified", "5000"},
      {"new File(['x'], 'f') instanceof Blob", "true"},
      {"Object.getOwnPropertyDescriptor(Blob.prototype, 'size').get.call({})",
       "throws TypeError: Illegal invocation: not a Blob"},
      {"Object.getOwnPropertyDescriptor(File.prototype, 'name').get.call(new Blob([]))",
       "throws TypeError: Illegal invocation: not a File"},
      {"(() => { const f = new FormData(); for (const [k, v] of [['a', 1], ['b', 2], ['a', 3], ['c', 4], ['a', 5]])"
       " f.append(k, v); f.set('a', 'new'); return [...f.keys()].join() + ' ' + f.get('a'); })()",
       "a,b,c new"},
      {"(() => { const f = new FormData(); f.append('undefined', 'u'); return f.get() + ' ' + f.has('x') + ' ' + f.get('x'); })()",
       "u false null"},
      {"(() => { const f = new FormData(); const file = new File(['x'], 'n'); f.set('a', file);"
       " return f.get('a') === file && f.get('a') === f.get('a'); })()",
       "true"},
      {"(() => { const f = new FormData(); f.set('a', new Blob(['z']), 'named.txt'); return f.get('a').name; })()",
       "named.txt"},
      {"new FormData().set('a', 'text', 'name')", "throws TypeError: a filename needs a Blob value"},
      {"new FormData().set({toString() { throw new Error('name read'); }}, 'text', 'name')",
       "throws TypeError: a filename needs a Blob value"},
      {"new FormData().set('a')", "throws TypeError: a name and a value are required"},
      {"(() => { const f = new FormData(); f.append('a', 1); const it = f.keys(); f.append('b', 2); return [...it].join(); })()",
       "a"},
  };
  // Expected values are the result as text, or `throws` followed by the error's name and message.
  for (const auto& c : cases) EXPECT_EQ(testing::run_caught(*host, c.js), c.out) << c.js;
  // text() settles later, so the results are pushed into a global and read by a second run. The
  // byte 0xFF is not valid UTF-8 and becomes one replacement after 'a'.
  testing::run(*host, "globalThis.texts = []; const b = new Blob(['0123456789abcdef']).slice(5, 12);"
                      "b.text().then((t) => texts.push(t)); new Blob([new Uint8Array([0x61, 0xFF])]).text().then((t) => texts.push(t));");
  EXPECT_EQ(testing::run(*host, "JSON.stringify(texts)"), "[\"56789ab\",\"a\xEF\xBF\xBD\"]");
}

}  // namespace
}  // namespace qev_js::web
