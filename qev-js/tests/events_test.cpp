/*
 * Checks how event payloads become script values. Each payload variant passed through
 * event_payload_to_js must give a fixed JSON shape, and field lists that hold width and height can
 * be nested under size. Clipboard files become File objects whose bytes and timestamps script can
 * read, and blob parts keep a byte range. Every conversion runs inside host.enter, and the
 * converted helper turns each result into text that can be compared.
 */
#include "qev-js/src/events.h"

#include <gtest/gtest.h>

#include "qev-js/tests/support.h"

namespace qev_js {
namespace {

namespace P = payload;

// JSON.stringify of the converted value ("undefined" for undefined), or "error: " and the text.
template <class F>
std::string converted(ScriptHost& host, F&& convert) {
  std::string out;
  // The JSContext is reached only through host.enter here, so the text is written into out from
  // inside the callback and returned once enter is done.
  host.enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    JsResult r = convert(ctx);
    if (!r.ok()) {
      out = "error: " + r.error();
      return;
    }
    Scoped v(ctx, r.value());
    // Checked before stringifying because JSON.stringify of undefined gives undefined rather than
    // a string, which would leave nothing to compare; the "none" case relies on this.
    if (JS_IsUndefined(v.get())) {
      out = "undefined";
      return;
    }
    Scoped s(ctx, JS_JSONStringify(ctx, v, JS_UNDEFINED, JS_UNDEFINED));
    // A stringify result that cannot be read as a string shows as "?", so that failure still
    // appears in the comparison.
    out = js_value_to_string(ctx, s).value_or("?");
  });
  return out;
}

// Each case pins the JSON of one variant. 0.1f widened to double prints as 0.10000000149011612. A
// size of 16777217 passes through f32, where the nearest float is 16777216. A repeated field key
// keeps its first position but takes the last value (null). Pointer button 255 gives null, while 2
// gives "middle". Native data keys come out sorted because nlohmann::json objects sort their keys.
// The largest u64 becomes a double that prints as 18446744073709552000.
TEST(EventObjects, PayloadVariantsGiveTheirFixedShapes) {
  auto host = testing::make_host();
  P::Pointer pointer{{true, false, true, false}, {1, 2}, {3, 4}};
  // The expected JSON shows 12.5 both on the event and on its one point; a default-made touch
  // event instead shows phase start and an empty points array.
  auto touch = std::make_shared<TouchEvent>(TouchEvent{{{{5, 1}, 1, 2, 3, 4, 7, 5, true}}, 12.5, 1});
  struct Case {
    const char* what;
    EventPayload payload;
    const char* json;
  } cases[] = {
      {"none", P::None{}, "undefined"},
      {"value", P::Value{std::string("hi")}, R"("hi")"},
      {"f32 widened", P::Value{EventPoint{0.1f, 0}}, R"({"x":0.10000000149011612,"y":0})"},
      {"rect", P::Bounds{{1, 2, 3, 4}}, R"({"bounds":{"origin":{"x":1,"y":2},"size":{"width":3,"height":4}}})"},
      {"fields repeated", P::Fields{{{"b", 1.0}, {"a", true}, {"b", EventNull{}}}}, R"({"b":null,"a":true})"},
      {"pan without values", P::PanEnd{{1, 2}, {3, 4}, std::nullopt, std::nullopt},
       R"({"cancelled":false,"translation":{"x":1,"y":2},"velocity":{"x":3,"y":4}})"},
      {"pan cancelled with y", P::PanCancelled{{{0, 0}, {0, 0}, std::nullopt, 5.0f}},
       R"({"cancelled":true,"translation":{"x":0,"y":0},"velocity":{"x":0,"y":0},"value":{"y":5}})"},
      {"offset", P::Offset{{1, 2}}, R"({"offset":{"x":1,"y":2}})"},
      {"size through f32", P::Size{16777217, 1}, R"({"size":{"width":16777216,"height":1}})"},
      {"message", P::Message{"m"}, R"({"message":"m"})"},
      {"text", P::Text{"t"}, R"({"text":"t"})"},
      {"touch", P::Touch{touch},
       R"({"phase":"move","timestamp":12.5,"points":[{"identifier":7,"target":5,"path":[5,1],"pageX":1,"pageY":2,"locationX":3,"locationY":4,"changed":true,"timestamp":12.5}]})"},
      {"touch without points", P::Touch{std::make_shared<TouchEvent>()}, R"({"phase":"start","timestamp":0,"points":[]})"},
      {"pointer no button", P::PointerButton{pointer, 255},
       R"({"position":{"x":1,"y":2},"pagePosition":{"x":3,"y":4},"modifiers":{"control":true,"alt":false,"shift":true,"platform":false},"pressedButton":null})"},
      {"pointer middle", P::PointerButton{pointer, 2},
       R"({"position":{"x":1,"y":2},"pagePosition":{"x":3,"y":4},"modifiers":{"control":true,"alt":false,"shift":true,"platform":false},"pressedButton":"middle"})"},
      {"press", P::Press{pointer, 2},
       R"({"position":{"x":1,"y":2},"pagePosition":{"x":3,"y":4},"modifiers":{"control":true,"alt":false,"shift":true,"platform":false},"clickCount":2})"},
      {"uris", P::Uris{{"a", "b"}}, R"({"uris":["a","b"]})"},
      {"uris at", P::UrisAt{{"a"}, {1, 2}}, R"({"uris":["a"],"pagePosition":{"x":1,"y":2}})"},
      {"empty clipboard", P::Clipboard{std::make_shared<ClipboardData>()}, R"({"text":"","html":"","files":[],"uris":[]})"},
      {"clipboard with a file", P::Clipboard{std::make_shared<ClipboardData>(ClipboardData{"", "", {{"f", "text/plain", {1}}}, {}})},
       R"({"text":"","html":"","files":[{}],"uris":[]})"},
      {"text layout", P::TextLayout{{{"ab", {0, 0, 5, 6}, 1, 2, 3, 4}}},
       R"({"lines":[{"text":"ab","bounds":{"origin":{"x":0,"y":0},"size":{"width":5,"height":6}},"ascender":1,"descender":2,"capHeight":3,"xHeight":4}]})"},
      {"pick", P::IdItems{3, {nlohmann::json(1)}}, R"({"id":3})"},
      {"id value", P::IdValue{-4, nlohmann::json("x")}, R"({"id":-4})"},
      {"id named", P::IdNamedItems{5, {}, "t"}, R"({"id":5})"},
      {"native", P::Native{std::make_shared<const std::string>("ev"), {{"b", 1}, {"a", 2}}},
       R"({"name":"ev","data":{"a":2,"b":1}})"},
      {"json", P::Json{nlohmann::json(18446744073709551615ull)}, "18446744073709552000"},
  };
  // Each case is converted in its own enter, and its name is streamed into any failure so a
  // mismatch names its variant.
  for (const auto& c : cases)
    EXPECT_EQ(converted(*host, [&](JSContext* ctx) { return event_payload_to_js(ctx, c.payload); }), c.json) << c.what;
}

TEST(EventObjects, FieldsWithSizeNestWidthAndHeight) {
  auto host = testing::make_host();
  EventFields fields{{"duration", 2.5}, {"width", 3.0}, {"height", 4.0}};
  // event_fields_with_size_to_js moves width and height into a nested size object, while the same
  // fields given as P::Fields stay flat; with neither key present, size is still added as an empty
  // object.
  EXPECT_EQ(converted(*host, [&](JSContext* ctx) { return event_fields_with_size_to_js(ctx, fields); }),
            R"({"duration":2.5,"size":{"width":3,"height":4}})");
  EXPECT_EQ(converted(*host, [&](JSContext* ctx) { return event_payload_to_js(ctx, P::Fields{fields}); }),
            R"({"duration":2.5,"width":3,"height":4})");
  EXPECT_EQ(converted(*host, [&](JSContext* ctx) { return event_fields_with_size_to_js(ctx, {{"a", true}}); }),
            R"({"a":true,"size":{}})");
}

TEST(EventObjects, ClipboardFilesAreFileObjects) {
  // The mock clock is installed before the host is made, and its 777.9 shows up as lastModified
  // 777, with the fraction dropped.
  auto clock = std::make_shared<qev_core::MockClock>(qev_core::Instant{1, 0}, 777.9);
  auto guard = qev_core::clock_install(qev_core::Clock{clock});
  auto host = testing::make_host();
  auto data = std::make_shared<ClipboardData>(
      ClipboardData{"t", "<b>t</b>", {{"a.txt", "text/plain", {0x68, 0x69}}, {"b.bin", "", {}}}, {"file:///a"}});
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    auto r = event_payload_to_js(ctx, P::Clipboard{data});
    ASSERT_TRUE(r.ok());
    Scoped global(ctx, JS_GetGlobalObject(ctx));
    // JS_SetPropertyStr takes over the value, so r.value() is not freed here; storing it as clip
    // lets the later, separate runs inspect it.
    JS_SetPropertyStr(ctx, global, "clip", r.value());
  });
  // The second file has an empty type and no bytes, so it shows size 0 and an empty type field in
  // the joined text.
  EXPECT_EQ(testing::run(*host, "clip.files.map((f) => [f instanceof File, f.name, f.type, f.size, f.lastModified].join()).join(' ')"),
            "true,a.txt,text/plain,2,777 true,b.bin,,0,777");
  // text() returns a promise; t is only read in the next run, by which time the promise's job has
  // run and set it.
  testing::run(*host, "globalThis.t = null; clip.files[0].text().then((x) => { t = x; })");
  EXPECT_EQ(testing::run(*host, "t + ' ' + clip.uris[0] + ' ' + clip.html"), "hi file:///a <b>t</b>");
}

TEST(EventObjects, BlobPartsKeepTheirBytesAndRange) {
  // A part made from bytes covers all of them: start 0, end 3, size 3.
  auto part = blob_part_from_bytes({1, 2, 3}, "text/plain");
  EXPECT_EQ(part.type, "text/plain");
  EXPECT_EQ(part.start, 0u);
  EXPECT_EQ(part.size(), 3u);
  EXPECT_EQ(part.end, 3u);
  EXPECT_EQ(blob_part_bytes(part), (std::vector<uint8_t>{1, 2, 3}));
  // Moving start to 1 narrows the range, so blob_part_bytes returns only the bytes from index 1 up
  // to end.
  part.start = 1;
  EXPECT_EQ(blob_part_bytes(part), (std::vector<uint8_t>{2, 3}));
}

}  // namespace
}  // namespace qev_js
