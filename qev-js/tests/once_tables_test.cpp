/*
 * Tests that two shared tables built on first use, the canvas interface description and the layout
 * animation presets, give the same address when two threads ask at once, are built once by their
 * build counters, and hold the expected contents. It also checks that report_task_error sets its
 * flag only for a thrown null, and reports and logs nothing when given no error. Contents are
 * flattened to one string, so a single comparison pins every name, opcode and default in order.
 */
#include "qev-js/src/once_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <thread>

#include "qev-js/tests/support.h"

namespace qev_js {
namespace {

// Each method becomes "name#opcode(" plus every parameter followed by a comma, with "=default"
// when the parameter has a JSON default, then ") ". For example, arc with opcode 12 ends in
// "counterclockwise=false,) ", and a method without parameters gives "closePath#17() ".
std::string signature(const std::vector<qev_core::canvas::CanvasMethod>& methods) {
  std::string out;
  for (const auto& m : methods) {
    out += m.name + "#" + std::to_string(m.opcode) + "(";
    for (const auto& p : m.params) out += p.name + (p.default_json ? "=" + *p.default_json : "") + ",";
    out += ") ";
  }
  return out;
}

TEST(OnceTables, TheCanvasDescriptionAskedFromTwoThreadsIsBuiltOnce) {
  // Both threads block on the latch until both have arrived, so their first calls to
  // canvas_interface overlap as closely as the test can arrange. Without it, one thread could
  // finish before the other starts, and the build-once path would not be raced.
  std::latch start(2);
  const CanvasInterface* seen[2] = {nullptr, nullptr};
  auto ask = [&](int i) {
    start.arrive_and_wait();
    seen[i] = &canvas_interface();
  };
  std::thread a(ask, 0), b(ask, 1);
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(&canvas_interface(), seen[0]);
  // The counter is 1 after two racing callers and a third call, so the later callers waited for
  // the first build instead of building their own table.
  EXPECT_EQ(canvas_interface_builds(), 1u);

  const CanvasInterface& t = canvas_interface();
  // The expected text fixes the order of the table as well as each opcode and parameter list, so
  // reordering entries fails here even if every entry is still present.
  EXPECT_EQ(signature(t.path_methods),
            "moveTo#8(x,y,) lineTo#9(x,y,) quadraticCurveTo#10(cpx,cpy,x,y,) "
            "bezierCurveTo#11(cp1x,cp1y,cp2x,cp2y,x,y,) arc#12(x,y,radius,startAngle,endAngle,counterclockwise=false,) "
            "arcTo#13(x1,y1,x2,y2,radius,) "
            "ellipse#14(x,y,radiusX,radiusY,rotation,startAngle,endAngle,counterclockwise=false,) rect#15(x,y,w,h,) "
            "closePath#17() ");
  EXPECT_EQ(signature(t.context_methods),
            "translate#2(x,y,) scale#3(x,y,) rotate#4(angle,) transform#5(a,b,c,d,e,f,) "
            "setTransform#6(a,b,c,d,e,f,) beginPath#7() fillRect#21(x,y,w,h,) strokeRect#22(x,y,w,h,) "
            "clearRect#23(x,y,w,h,) ");
  std::string props;
  // A property's default_json is a plain string here, not an optional, and holds JSON text.
  // Numbers therefore appear bare (lineWidth=1) and strings keep their quotes (lineCap="butt").
  for (const auto& p : t.properties) props += p.name + "=" + p.default_json + "#" + std::to_string(p.opcode) + " ";
  EXPECT_EQ(props,
            "lineWidth=1#26 lineCap=\"butt\"#27 lineJoin=\"miter\"#28 miterLimit=10#29 lineDashOffset=0#31 "
            "globalAlpha=1#32 globalCompositeOperation=\"source-over\"#33 shadowColor=\"rgba(0,0,0,0)\"#34 "
            "shadowBlur=0#35 font=\"10px sans-serif\"#37 fontVariantNumeric=\"normal\"#43 textAlign=\"start\"#38 "
            "textBaseline=\"alphabetic\"#39 ");
}

TEST(OnceTables, LayoutAnimationPresetsAreBuiltOnceAndStoredAsTheyCome) {
  std::latch start(2);
  const void* seen[2] = {nullptr, nullptr};
  auto ask = [&](int i) {
    start.arrive_and_wait();
    seen[i] = &layout_animation_presets_table();
  };
  std::thread a(ask, 0), b(ask, 1);
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(layout_animation_presets_builds(), 1u);
  // Presets are printed in table order through debug_text. The expected text shows that only
  // spring mixes curves: Spring for update, Linear for create and delete, all at 700 ms.
  std::string out;
  for (const auto& p : layout_animation_presets_table())
    out += p.name + ": " + qev_core::core::debug_text(p.animation) + "\n";
  const std::string opacity = ", property: Opacity, duration_ms: ";
  // t rebuilds the debug text of one opacity transition with zero delay, and all wraps three of
  // them as create, update and delete.
  auto t = [&](const std::string& curve, const char* ms) {
    return "Some(LayoutTransition { curve: " + curve + opacity + ms + ", delay_ms: 0.0 })";
  };
  auto all = [&](const std::string& c, const std::string& u, const std::string& d) {
    return "LayoutAnimation { create: " + c + ", update: " + u + ", delete: " + d + " }";
  };
  EXPECT_EQ(out, "easeInEaseOut: " + all(t("EaseInEaseOut", "300.0"), t("EaseInEaseOut", "300.0"),
                                         t("EaseInEaseOut", "300.0")) +
                     "\nlinear: " + all(t("Linear", "500.0"), t("Linear", "500.0"), t("Linear", "500.0")) +
                     "\nspring: " +
                     all(t("Linear", "700.0"), t("Spring { damping: 0.4 }", "700.0"), t("Linear", "700.0")) + "\n");
}

// Each thrown value comes from evaluated source, so the string 'null' differs from the value null.
// Only the real null gives flag true; undefined, 0 and an Error give false.
TEST(TaskErrors, OnlyAThrownNullSetsTheFlag) {
  auto reports = std::make_shared<testing::Reports>();
  auto host = testing::make_host();
  host->set_error_sink(std::make_unique<testing::CapturingSink>(reports));
  struct Case {
    const char* thrown;
    bool flag;
  } cases[] = {{"null", true}, {"undefined", false}, {"0", false}, {"new Error('boom')", false}, {"'null'", false}};
  for (const auto& c : cases) {
    reports->items.clear();
    host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
      JSValue v = JS_Eval(ctx, c.thrown, strlen(c.thrown), "t.js", JS_EVAL_TYPE_GLOBAL);
      JS_Throw(ctx, v);
      // The report is made while the evaluated value is still pending as the context's exception.
      report_task_error(*host, ctx, TaskError{true, ""});
      EXPECT_TRUE(JS_IsNull(JS_GetException(ctx))) << c.thrown;  // taken out of the context
    });
    // Exactly one report per case shows that a pending exception yields a single report.
    ASSERT_EQ(reports->items.size(), 1u) << c.thrown;
    EXPECT_EQ(reports->items[0].second, c.flag) << c.thrown;
  }
  // Given std::nullopt, report_task_error must neither report to the sink nor write a log record.
  testing::LogCapture log;
  reports->items.clear();
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) { report_task_error(*host, ctx, std::nullopt); });
  EXPECT_TRUE(reports->items.empty());
  EXPECT_TRUE(log.records.empty());
}

}  // namespace
}  // namespace qev_js
