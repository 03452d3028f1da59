/*
 * Tests canvas drawing through a script bundle. A draw effect runs the `draw` prop once the node's
 * layout signal has a value, and again when a signal it read changes. Its context records
 * operations that the host reports as `drawing` changes, and a limit on recorded values stops the
 * app. The last test decodes raw recordings directly.
 */
#include <gtest/gtest.h>

#include "qev-js/src/canvas.h"
#include "qev-js/tests/script_support.h"

namespace qev_js {
namespace {

using testing::joined;
using testing::LogCapture;
using testing::make_host;
using testing::run;
using testing::run_bundle;
using testing::take_changes;

// Native binding for the bundle: node, props and layout signal go to canvas_draw_effect_new, and
// its failure returns the exception it left.
JSValue js_make_canvas(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 3 || !canvas_draw_effect_new(ctx, argv[0], argv[1], argv[2])) return JS_EXCEPTION;
  return JS_UNDEFINED;
}

// A host whose bundle defines `canvas(props)`: a view node with the draw effect and a
// layout signal, returned as { node, layout }.
std::unique_ptr<ScriptHost> canvas_host(uint64_t limit = 1'000'000) {
  // The limit test passes 10 here and sees it as `limit 10` in the stop message.
  HostOptions options;
  options.limits.count_limit_2 = limit;
  auto host = make_host(std::move(options));
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    Scoped global(ctx, JS_GetGlobalObject(ctx));
    JS_SetPropertyStr(ctx, global, "makeCanvas", JS_NewCFunction(ctx, js_make_canvas, "makeCanvas", 3));
  });
  auto r = run_bundle(*host,
                      "import { signal, effect, View, Path2D, CanvasRenderingContext2D } from 'qev';"
                      "globalThis.log = (...a) => console.log(a.map(String).join(' '));"
                      "Object.assign(globalThis, { signal, Path2D, CanvasRenderingContext2D });"
                      "globalThis.canvas = (props) => { const node = View({}); const layout = signal(undefined);"
                      "  makeCanvas(node, props, layout); return { node, layout }; };");
  EXPECT_EQ(r.load_error, "");
  // Changes recorded while loading the bundle are dropped, so each test sees only its own.
  take_changes(*host);
  return host;
}

std::vector<std::string> drawings(ScriptHost& host) {
  std::vector<std::string> out;
  for (auto& c : take_changes(host))
    if (c.rfind("drawing ", 0) == 0) out.push_back(c.substr(c.find(' ', 8) + 1));
  return out;
}

TEST(CanvasDraw, RunsOnLayoutAndOnWhatItReads) {
  auto host = canvas_host();
  LogCapture capture;
  EXPECT_EQ(run(*host, "globalThis.color = signal('red');"
                       "globalThis.c = canvas({ draw(ctx, layout) { 'use strict'; log('draw', layout.width, this);"
                       "  ctx.fillStyle = color(); ctx.fillRect(0, 0, layout.width, layout.height); } }); 0"),
            "0");
  EXPECT_TRUE(drawings(*host).empty());  // not laid out yet
  EXPECT_EQ(run(*host, "c.layout.set({ width: 10, height: 5 }); 0"), "0");
  EXPECT_EQ(joined(drawings(*host)), "[setValue,fillRect]");
  EXPECT_EQ(run(*host, "color.set('blue'); 0"), "0");
  EXPECT_EQ(joined(drawings(*host)), "[setValue,fillRect]");
  // draw ran twice, once for the layout and once for the colour change, and in strict mode `this`
  // is undefined.
  EXPECT_EQ(joined(capture.messages("js")), "draw 10 undefined|draw 10 undefined");
  // The values of the latest drawing stay with the node.
  EXPECT_EQ(run(*host, "const [key] = Object.getOwnPropertySymbols(c.node); c.node[key].join()"), "blue");
}

TEST(CanvasDraw, AKeptContextCannotChangeTheDrawing) {
  auto host = canvas_host();
  EXPECT_EQ(run(*host, "globalThis.kept = null; globalThis.c = canvas({ draw(ctx) { kept = ctx; ctx.beginPath(); } });"
                       "c.layout.set({ width: 1, height: 1 });"
                       "kept.fillRect(1, 2, 3, 4); kept.lineWidth = 3; [kept.lineWidth, kept instanceof CanvasRenderingContext2D].join()"),
            "3,true");
  // Only the beginPath made during draw counts; calls on the kept context afterwards are not
  // recorded, though its own properties still change.
  EXPECT_EQ(joined(drawings(*host)), "[beginPath]");
  EXPECT_EQ(run(*host, "try { new CanvasRenderingContext2D() } catch (e) { e.message }"), "Illegal constructor");
}

TEST(CanvasDraw, PathsAreDrawnWhereTheyAreFilled) {
  auto host = canvas_host();
  EXPECT_EQ(run(*host, "const p = new Path2D(); p.moveTo(0, 0); p.arc(1, 1, 2, 0, 3);"
                       "const c = canvas({ draw(ctx) { ctx.save(); ctx.fill(p); ctx.stroke(new Path2D(p)); ctx.restore(); } });"
                       "c.layout.set({}); 0"),
            "0");
  // Each fill or stroke of a Path2D starts a new path and replays its commands, and new Path2D(p)
  // carries p's commands.
  EXPECT_EQ(joined(drawings(*host)), "[save,beginPath,moveTo,arc,fill,beginPath,moveTo,arc,stroke,restore]");
}

TEST(CanvasDraw, AFailingDrawStillHandsOverItsRecording) {
  auto host = canvas_host();
  EXPECT_EQ(run(*host, "const c = canvas({ draw(ctx) { ctx.rect(1, 2, 3, 4); throw new Error('drawn half'); } });"
                       "try { c.layout.set({}); 'no error' } catch (e) { e.message }"),
            "drawn half");
  // The operations recorded before the throw are still reported, and the error reaches the caller
  // of layout.set.
  EXPECT_EQ(joined(drawings(*host)), "[rect]");
  // Without a draw prop, setting the layout throws a TypeError and nothing is drawn.
  EXPECT_EQ(run(*host, "const d = canvas({}); try { d.layout.set({}); 'no error' } catch (e) { e.name }"),
            "TypeError");
  EXPECT_EQ(joined(drawings(*host)), "[]");
}

TEST(CanvasDraw, TheRecordedValueLimitStopsTheApp) {
  // fillRect records five numbers.
  {
    // Two fillRects record exactly 10 values, which the limit still allows.
    auto host = canvas_host(10);
    EXPECT_EQ(run(*host, "const c = canvas({ draw(ctx) { ctx.fillRect(0, 0, 1, 1); ctx.fillRect(0, 0, 2, 2); } });"
                         "c.layout.set({}); 0"),
              "0");
    EXPECT_EQ(joined(drawings(*host)), "[fillRect,fillRect]");
    EXPECT_FALSE(host->stop_reason().has_value());
  }
  // save adds an eleventh value, so the setter throws a RangeError and the host keeps the same
  // text as its stop reason.
  auto host = canvas_host(10);
  EXPECT_EQ(run(*host, "const c = canvas({ draw(ctx) { ctx.fillRect(0, 0, 1, 1); ctx.fillRect(0, 0, 2, 2); ctx.save(); } });"
                       "try { c.layout.set({}); 'no error' } catch (e) { e.name + ': ' + e.message }"),
            "RangeError: a canvas drawing recorded 11 values (limit 10) and the app was stopped");
  EXPECT_EQ(host->stop_reason(), "a canvas drawing recorded 11 values (limit 10) and the app was stopped");
}

TEST(CanvasDraw, RecordingDecoder) {
  // A recording is a flat list of operation codes, each followed by its operands, and setValue's
  // second operand names one of `values` stored values. For example, {10,1,2,3} is cut short
  // because fillRect needs four operands, and 1.5 read as the code after operation 0 is unknown.
  struct Case {
    std::vector<double> recording;
    size_t values;
    std::string result;
  } cases[] = {
      {{}, 0, ""},
      {{2, 1, 2, 3, 4, 5}, 0, "moveTo(1,2) lineTo(4,5)"},
      {{23, 5, 0}, 1, "setValue(5,0)"},
      {{23, 5, 1}, 1, "error: the operation setValue at position 0 names value 1 of 1"},
      {{99}, 0, "error: unknown operation 99 at position 0"},
      {{0, 1.5}, 0, "error: unknown operation 1.5 at position 1"},
      {{10, 1, 2, 3}, 0, "error: the operation fillRect at position 0 is cut short"},
  };
  for (const auto& c : cases) {
    auto decoded = canvas::canvas_recording_decode(c.recording, c.values);
    std::string text;
    if (auto* error = std::get_if<std::string>(&decoded)) {
      text = "error: " + *error;
    } else {
      for (const auto& op : std::get<canvas::Drawing>(decoded).ops) {
        std::string args;
        // Operands are joined with commas in fmt's default form.
        for (double d : op.operands) args += (args.empty() ? "" : ",") + fmt::format("{}", d);
        text += (text.empty() ? "" : " ") + canvas::draw_op_name(op.code) + "(" + args + ")";
      }
    }
    EXPECT_EQ(text, c.result);
  }
}

}  // namespace
}  // namespace qev_js
