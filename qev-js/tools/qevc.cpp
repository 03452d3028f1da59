// qevc APP_FOLDER: compiles the app's bundle.js (an ES module) into bundle.qevc, the
// packaged bundle the launcher reads. bundle.js.map, when present, stays beside it.
#include <quickjs_2021_03_27/quickjs.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "qev-js/src/host.h"
#include "winlayer/src/atomic_file.h"

namespace fs = std::filesystem;

namespace {

// Prints the message with the tool's prefix to standard error and returns exit status 1, so
// callers can return it directly.
int fail(const std::string& message) {
  std::cerr << "qevc: " << message << "\n";
  return 1;
}

// Module imports are resolved when the bundle runs; compiling needs none of them.
JSModuleDef* no_loader(JSContext* ctx, const char* name, void*) {
  // Every import resolves to an empty C module, so a module with imports still compiles without
  // any of them present.
  return JS_NewCModule(ctx, name, [](JSContext*, JSModuleDef*) { return 0; });
}

std::string exception_text(JSContext* ctx) {
  // Takes the pending exception out of the context. The text is its string form, followed by its
  // stack when the thrown value is an object whose stack is a string.
  JSValue e = JS_GetException(ctx);
  std::string text;
  if (const char* s = JS_ToCString(ctx, e)) {
    text = s;
    JS_FreeCString(ctx, s);
  }
  JSValue stack = JS_IsObject(e) ? JS_GetPropertyStr(ctx, e, "stack") : JS_UNDEFINED;
  if (JS_IsString(stack)) {
    if (const char* s = JS_ToCString(ctx, stack)) {
      text += "\n";
      text += s;
      JS_FreeCString(ctx, s);
    }
  }
  JS_FreeValue(ctx, stack);
  JS_FreeValue(ctx, e);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: qevc APP_FOLDER");
  fs::path folder = argv[1];
  fs::path source_path = folder / "bundle.js";
  std::ifstream in(source_path, std::ios::binary);
  if (!in) return fail("cannot read " + source_path.string());
  std::stringstream buf;
  buf << in.rdbuf();
  std::string source = buf.str();

  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = JS_NewContext(rt);
  JS_SetModuleLoaderFunc(rt, nullptr, no_loader, nullptr);
  int rc = 0;
  // Compile-only evaluation with the module type yields the module object without running it; the
  // loader set above answers its imports.
  JSValue m = JS_Eval(ctx, source.c_str(), source.size(), "bundle.js",
                      JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY);
  if (JS_IsException(m)) {
    rc = fail(source_path.string() + ": " + exception_text(ctx));
  } else {
    size_t len = 0;
    // Serialises the compiled module as bytecode; len receives its size, and the buffer belongs to
    // ctx until js_free.
    uint8_t* bytes = JS_WriteObject(ctx, &len, m, JS_WRITE_OBJ_BYTECODE);
    JS_FreeValue(ctx, m);
    if (!bytes) {
      rc = fail("cannot serialise the bundle: " + exception_text(ctx));
    } else {
      auto packaged = qev_js::packaged_bundle_wrap(bytes, len);
      // The wrapped copy is complete here, so the context's buffer is freed before writing.
      js_free(ctx, bytes);
      fs::path out = folder / "bundle.qevc";
      auto written = winlayer::write_atomic(
          out, std::string_view(reinterpret_cast<const char*>(packaged.data()), packaged.size()));
      // Any write failure sets rc to 1 and carries the error text.
      if (!written) rc = fail("cannot write " + out.string() + ": " + written.error());
    }
  }
  // Every path reaches here, so the context and runtime are freed before the status in rc is
  // returned.
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
  return rc;
}
