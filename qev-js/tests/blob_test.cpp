#include "qev-js/src/web/blob.h"

#include <gtest/gtest.h>

#include "qev-js/tests/support.h"

namespace qev_js::web {
namespace {

TEST(BlobOptionsReader, DefaultsConversionsAndErrors) {
  auto host = testing::make_host();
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
  std::vector<FormDataEntry> entries{{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}, {"a", "5"}};
  auto released = form_data_set(entries, {"a", "new"});
  EXPECT_EQ(names(entries), "a=new b=2 c=4 ");
  EXPECT_EQ(names(released), "a=1 a=3 a=5 ");
  released = form_data_set(entries, {"d", "6"});
  EXPECT_EQ(names(entries), "a=new b=2 c=4 d=6 ");
  EXPECT_TRUE(released.empty());
}

TEST(BlobType, Normalised) {
  EXPECT_EQ(normalize_blob_type("Text/Plain;Charset=UTF-8"), "text/plain;charset=utf-8");
  EXPECT_EQ(normalize_blob_type("a\x7F"), "");
  EXPECT_EQ(normalize_blob_type("tab\t"), "");
  EXPECT_EQ(normalize_blob_type(""), "");
}

}  // namespace
}  // namespace qev_js::web
