/*
 * Tests EngineHost, a wrapper over a JSContext that is built inside one CallIntoJs entry. It
 * covers value kinds and object classes, conversion to primitives and to component values, a visit
 * budget, exception reporting, byte access, node ids, retention, cached native objects and
 * callbacks tied to a reactive owner. with_host loads a bundle that exposes View as a global, so
 * node tests can create nodes, and gives each test a fresh EngineHost. Results come back as
 * ok/value/error objects. When a JS exception causes a failure, the error text is a fixed phrase
 * and the exception stays pending until the test takes it.
 */
#include <gtest/gtest.h>

#include "qev-js/src/engine_host.h"
#include "qev-js/src/reactive/runtime.h"
#include "qev-js/src/reactive/signals.h"
#include "qev-js/tests/script_support.h"

namespace qev_js {
namespace {

using testing::eval;
using testing::make_host;
using testing::run_bundle;

template <class F>
void with_host(F&& body) {
  auto host = make_host();
  // If the bundle fails to load, ASSERT returns from with_host before any test body runs.
  ASSERT_EQ(run_bundle(*host, "import { View } from 'qev'; globalThis.View = View;").load_error, "");
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    EngineHost h(ctx);
    body(ctx, h);
  });
}


TEST(EngineHost, KindsClassesAndPrimitives) {
  with_host([](JSContext* ctx, EngineHost& h) {
    struct Case {
      const char* js;
      ScriptValueKind kind;
      std::optional<ObjectClass> cls;
    } cases[] = {
        {"undefined", ScriptValueKind::Undefined, std::nullopt},
        {"null", ScriptValueKind::Null, std::nullopt},
        {"true", ScriptValueKind::Boolean, std::nullopt},
        {"1.5", ScriptValueKind::Number, std::nullopt},
        {"'s'", ScriptValueKind::String, std::nullopt},
        {"[1]", ScriptValueKind::Array, ObjectClass::Array},
        {"(() => 1)", ScriptValueKind::Function, ObjectClass::Function},
        {"new Date(5)", ScriptValueKind::Object, ObjectClass::Date},
        {"/x/", ScriptValueKind::Object, ObjectClass::RegExp},
        {"new Map()", ScriptValueKind::Object, ObjectClass::Map},
        {"new Set()", ScriptValueKind::Object, ObjectClass::Set},
        {"new TypeError('e')", ScriptValueKind::Object, ObjectClass::Error},
        {"new ArrayBuffer(2)", ScriptValueKind::Object, ObjectClass::ArrayBuffer},
        {"new DataView(new ArrayBuffer(2))", ScriptValueKind::Object, ObjectClass::View},
        {"({})", ScriptValueKind::Object, ObjectClass::Other},
        {"Symbol('s')", kScriptValueOther, std::nullopt},
        {"10n", kScriptValueOther, std::nullopt},
    };
    // Primitives have no object class, while arrays and functions have both a kind and a class.
    // Symbols and BigInts fall under kScriptValueOther.
    for (const auto& c : cases) {
      Scoped v(ctx, eval(ctx, c.js));
      EXPECT_EQ(h.kind(v), c.kind) << c.js;
      auto cls = h.object_class(v);
      // Only the class code is compared, because other fields such as view_name apply only to
      // views.
      EXPECT_EQ(cls ? std::optional(cls->code) : std::nullopt, c.cls) << c.js;
    }
    Scoped view(ctx, eval(ctx, "new Uint16Array(1)"));
    // For typed arrays the class also carries the constructor's name.
    EXPECT_EQ(h.object_class(view)->view_name, "Uint16Array");
    Scoped numeric(ctx, eval(ctx, "'12'"));
    Scoped date(ctx, eval(ctx, "new Date(1234)"));
    // as_number does not coerce: both a numeric string and a Date are refused, while as_date reads
    // the Date's time value.
    EXPECT_FALSE(h.as_number(numeric));
    EXPECT_FALSE(h.as_number(date));
    EXPECT_EQ(h.as_date(date), 1234.0);
    EXPECT_EQ(h.primitive(date), ScriptPrimitive(qev_core::element::ScriptDate{1234}));
    EXPECT_EQ(h.primitive(numeric), ScriptPrimitive(std::string("12")));
    Scoped arr(ctx, eval(ctx, "[1]"));
    // An array has no primitive form, so it gives the empty ScriptPrimitive.
    EXPECT_EQ(h.primitive(arr), ScriptPrimitive());
    Scoped nan(ctx, eval(ctx, "NaN"));
    Scoped zero(ctx, eval(ctx, "0"));
    Scoped negative_zero(ctx, eval(ctx, "-0"));
    // `same` compares like Object.is: NaN equals itself, and 0 differs from -0.
    EXPECT_TRUE(h.same(nan, nan));
    EXPECT_FALSE(h.same(zero, negative_zero));
  });
}

TEST(EngineHost, TheVisitBudget) {
  with_host([](JSContext* ctx, EngineHost& h) {
    Scoped big(ctx, eval(ctx, "new Array(1048576).fill(0)"));
    // Reading the length of a 1048576-entry array succeeds, but it uses up the budget, so the next
    // access fails with the budget message and no JS exception.
    auto len = h.array_len(big);
    ASSERT_TRUE(len.ok());
    EXPECT_EQ(*len.value(), 1048576u);
    auto more = h.get_property(big, "length");
    ASSERT_FALSE(more.ok());
    EXPECT_EQ(more.error(), "the value has more than 1048576 entries");
    EXPECT_FALSE(h.exception());

    // start_conversion starts a new count, since a single property read afterwards brings visits
    // to 1.
    h.start_conversion();
    auto on_null = h.get_property(JS_NULL, "x");
    ASSERT_TRUE(on_null.ok());
    // Reading a property of null gives undefined, not an error, and still counts as one visit.
    EXPECT_TRUE(JS_IsUndefined(on_null.value()));
    EXPECT_EQ(h.visits(), 1u);
    Scoped obj(ctx, eval(ctx, "({ b: 1, a: 2, [Symbol('s')]: 3 })"));
    auto keys = h.object_keys(obj);
    ASSERT_TRUE(keys.ok());
    // Only string keys are listed, in insertion order, and each key adds one visit (1 + 2 = 3).
    EXPECT_EQ(keys.value(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(h.visits(), 3u);
  });
}

TEST(EngineHost, ComponentValuesUseTheNativeComponentEncoding) {
  with_host([](JSContext* ctx, EngineHost& h) {
    Scoped obj(ctx, eval(ctx, "({ b: 1, a: [1, 's', true, null, undefined], f() {}, n: NaN })"));
    auto v = h.to_component_value(obj);
    ASSERT_TRUE(v.ok());
    // Function-valued keys are dropped, while undefined array elements and NaN become null.
    EXPECT_EQ(v.value().dump(), R"({"a":[1,"s",true,null,null],"b":1,"n":null})");
    EXPECT_FALSE(h.exception());

    // The snippet's value is `d`, an array 67 levels deep, which is past the depth limit of 64.
    Scoped deep(ctx, eval(ctx, "let d = []; for (let i = 0; i < 66; ++i) d = [d]; d"));
    auto refused = h.to_component_value(deep);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "a JS exception was thrown");
    // A refusal here throws a real JS exception, unlike the budget failure above, so the context
    // has one pending.
    EXPECT_TRUE(h.exception());
    JSValue e = JS_GetException(ctx);
    EXPECT_EQ(js_string_property(ctx, e, "message"),
              "a native component value is nested deeper than 64 or has more than 1048576 entries");
    JS_FreeValue(ctx, e);
  });
}

TEST(EngineHost, ExceptionsBecomeTheShortTextAndStayPending) {
  with_host([](JSContext* ctx, EngineHost& h) {
    Scoped obj(ctx, eval(ctx, "({ get x() { throw new Error('inside'); }, m() { throw 1; } })"));
    auto r = h.get_property(obj, "x");
    ASSERT_FALSE(r.ok());
    // The host reports only a fixed phrase, and the exception itself, with its original message,
    // is left on the context.
    EXPECT_EQ(r.error(), "a JS exception was thrown");
    EXPECT_TRUE(h.exception());
    JSValue e = JS_GetException(ctx);
    EXPECT_EQ(js_string_property(ctx, e, "message"), "inside");
    JS_FreeValue(ctx, e);
    auto m = h.call_method(obj, "m", {});
    EXPECT_FALSE(m.ok());
    // The thrown value is taken and freed, so no exception remains pending when the test ends.
    JS_FreeValue(ctx, JS_GetException(ctx));
  });
}

TEST(EngineHost, BytesNodesRetainedValuesAndNativeObjects) {
  with_host([](JSContext* ctx, EngineHost& h) {
    Scoped view(ctx, eval(ctx, "new Uint8Array([1, 2, 3, 4]).subarray(1, 3)"));
    // View bytes respect the view's offset and length, so subarray(1, 3) gives {2, 3}.
    EXPECT_EQ(h.as_view_bytes(view), (std::vector<uint8_t>{2, 3}));
    Scoped buffer(ctx, eval(ctx, "new Uint8Array([9, 8]).buffer"));
    EXPECT_EQ(h.buffer_bytes(buffer), (std::vector<uint8_t>{9, 8}));
    // An ArrayBuffer is not a view, so as_view_bytes refuses it, while buffer_bytes reads it.
    EXPECT_FALSE(h.as_view_bytes(buffer));
    Scoped node(ctx, eval(ctx, "View({})"));
    EXPECT_EQ(h.node_id(node), 2u);
    EXPECT_FALSE(h.node_id(buffer));
    {
      // Each retain of the same node gets the next number, here 1 and then 2.
      auto kept = h.retain(node);
      EXPECT_EQ(kept->number(), 1u);
      EXPECT_EQ(h.retain(node)->number(), 2u);
    }
    // The object's address is the cache key, so it must stay valid for the whole test.
    static int native = 0;
    int made = 0;
    auto make = [&](JSContext* c) { ++made; return JS_NewObject(c); };
    auto first = h.from_native_object(&native, make);
    auto second = h.from_native_object(&native, make);
    ASSERT_TRUE(first.ok() && second.ok());
    // The second call returns the cached object, without calling `make` again. Each returned value
    // is then freed separately.
    EXPECT_EQ(JS_VALUE_GET_PTR(first.value()), JS_VALUE_GET_PTR(second.value()));
    EXPECT_EQ(made, 1);
    JS_FreeValue(ctx, first.value());
    JS_FreeValue(ctx, second.value());
  });
}

TEST(EngineHost, OwnedCallbacksGoInertWithTheirOwner) {
  with_host([](JSContext* ctx, EngineHost& h) {
    auto& rt = *reactive::script_runtime(ctx);
    int calls = 0;
    uint32_t scope = reactive::new_script_scope(rt);
    // The callback takes the owner that is current when it is created. The owner is cleared right
    // after, so nothing else is tied to the scope.
    rt.owner = scope;
    auto cb = h.owned_callback([&](JSContext*, int, JSValueConst*) {
      ++calls;
      return JS_UNDEFINED;
    });
    rt.owner = reactive::kNoNode;
    ASSERT_TRUE(cb.ok());
    Scoped fn(ctx, cb.value());
    JS_FreeValue(ctx, JS_Call(ctx, fn, JS_UNDEFINED, 0, nullptr));
    reactive::dispose_script_node(rt, scope);
    // After the scope is disposed, the callback no longer runs its body, so `calls` stays at 1.
    JS_FreeValue(ctx, JS_Call(ctx, fn, JS_UNDEFINED, 0, nullptr));
    EXPECT_EQ(calls, 1);

    // A plain native function has no owner, and here it returns the number of arguments it
    // received.
    auto plain = h.from_native_fn([](JSContext* c, int argc, JSValueConst*) { return JS_NewInt32(c, argc); });
    ASSERT_TRUE(plain.ok());
    Scoped p(ctx, plain.value());
    JSValueConst args[2] = {JS_NULL, JS_NULL};
    Scoped r(ctx, JS_Call(ctx, p, JS_UNDEFINED, 2, args));
    EXPECT_EQ(JS_VALUE_GET_INT(r.get()), 2);
  });
}

}  // namespace
}  // namespace qev_js
