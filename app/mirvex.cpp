// The program's entry. Until the launcher lands this runs the app folder's bundle in the
// script engine and prints what it logs, which proves the engine builds and runs here.
#include <quickjs_2021_03_27/quickjs.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

JSValue console_log(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    const char* s = JS_ToCString(ctx, argv[i]);
    if (i) line += ' ';
    line += s ? s : "";
    JS_FreeCString(ctx, s);
  }
  std::printf("%s\n", line.c_str());
  return JS_UNDEFINED;
}

std::filesystem::path app_folder() {
  if (const char* d = std::getenv("QEV_APP_DIR"); d && *d) return d;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return exe.parent_path() / "qev";
}

}  // namespace

int main() {
  auto folder = app_folder();
  std::ifstream in(folder / "bundle.js", std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "qev: Cannot read the app bundle in %s\n", folder.c_str());
    return 1;
  }
  std::stringstream src;
  src << in.rdbuf();
  std::string code = src.str();

  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = JS_NewContext(rt);
  JSValue global = JS_GetGlobalObject(ctx);
  JSValue console = JS_NewObject(ctx);
  JS_SetPropertyStr(ctx, console, "log", JS_NewCFunction(ctx, console_log, "log", 1));
  JS_SetPropertyStr(ctx, global, "console", console);
  JS_FreeValue(ctx, global);

  int rc = 0;
  JSValue v = JS_Eval(ctx, code.c_str(), code.size(), "bundle.js", JS_EVAL_TYPE_MODULE);
  if (JS_IsException(v)) {
    JSValue e = JS_GetException(ctx);
    const char* s = JS_ToCString(ctx, e);
    std::fprintf(stderr, "bundle failed: %s\n", s ? s : "?");
    JS_FreeCString(ctx, s);
    JS_FreeValue(ctx, e);
    rc = 1;
  }
  JS_FreeValue(ctx, v);
  JSContext* job_ctx;
  while (JS_ExecutePendingJob(rt, &job_ctx) > 0) {
  }
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
  return rc;
}
