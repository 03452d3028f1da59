/*
 * Tests the standard library surface of the script host: crypto globals that stay lazy
 * placeholders until first touched, the crypto, path, zlib, buffer, url and console modules served
 * to bundles, and the refusal of other standard module names. Most tests build a fresh host, so
 * lazy materialisation always starts from the untouched state. `bundle_out` loads a bundle and
 * then reads the `out` global it set, and `outcome` turns an expression's value or thrown error
 * into comparable text. Case tables then run many expressions against one shared host through
 * `outcome`.
 */
#include <gtest/gtest.h>

#include "qev-js/src/standard/globals.h"
#include "qev-js/src/standard/modules.h"
#include "qev-js/tests/support.h"

namespace qev_js {
namespace {

using testing::make_host;
using testing::run;

// The limit is in bytes. The size errors in later tests quote it verbatim, e.g. 16u << 20 prints
// as 16777216 and 32u << 20 as 33554432.
std::unique_ptr<ScriptHost> host_with_heap_limit(uint64_t limit) {
  HostOptions o;
  o.limits.heap_limit = limit;
  return make_host(std::move(o));
}

// The bundle's global `out` after loading it; the load error when it fails.
std::string bundle_out(ScriptHost& host, const std::string& source) {
  auto r = host.load_bundle_source(source);
  // Only the first line of the error is kept. The "load error: " prefix keeps a failed load
  // distinguishable from any text the bundle could put in `out`.
  if (!r.ok()) return "load error: " + r.error().substr(0, r.error().find('\n'));
  // Read in a separate entry after the load, so the bundle must assign `globalThis.out` while its
  // top-level code runs.
  return run(host, "globalThis.out");
}

// The console text of the value of `js` (a global script), or "throws: " followed by the
// thrown error's class and message.
std::string outcome(ScriptHost& host, const std::string& js) {
  // The source is JSON-encoded so quotes and backslashes survive as a string literal. `(0, eval)`
  // is an indirect eval, so the code runs as global code, and its `const` declarations stay in
  // that eval's own scope instead of colliding across cases on the same host. The result is parked
  // in `__r`, and the trailing `0` makes this call's own value irrelevant.
  run(host, "globalThis.__r = (() => { try { return { ok: (0, eval)(" + nlohmann::json(js).dump() +
                ") }; } catch (e) { return { err: e.name + ': ' + e.message }; } })(); 0");
  // Testing for the `err` key rather than the value lets an expression whose value is `undefined`
  // still count as a normal result.
  if (run(host, "'err' in __r") == "true") return "throws: " + run(host, "__r.err");
  return run(host, "__r.ok");
}

// A lazy global is still a getter in its own descriptor. Once materialised it becomes a data
// property, so this reads false.
const char* kIsAccessor = "(n) => 'get' in Object.getOwnPropertyDescriptor(globalThis, n)";

// For each of the four names, a fresh host shows that touching any one of them turns the whole
// group into data properties at once. `process`, a different lazy global, stays an accessor
// throughout.
TEST(LazyCrypto, TouchingAnyNameMakesTheWholeGroupRealOnce) {
  for (const char* first : {"crypto", "Crypto", "SubtleCrypto", "CryptoKey"}) {
    auto host = make_host();
    EXPECT_EQ(run(*host, std::string("const isAccessor = ") + kIsAccessor +
                             "; ['crypto', 'Crypto', 'SubtleCrypto', 'CryptoKey'].map(isAccessor)"),
              "[true,true,true,true]");
    // `crypto` materialises as an instance, which reads as "object"; the other three are
    // constructors, which read as "function".
    EXPECT_EQ(run(*host, std::string("typeof ") + first), first == std::string("crypto") ? "object" : "function");
    EXPECT_EQ(run(*host, "['crypto', 'Crypto', 'SubtleCrypto', 'CryptoKey'].map(isAccessor)"),
              "[false,false,false,false]")
        << first;
    EXPECT_EQ(run(*host, "isAccessor('process')"), "true");
  }
  auto host = make_host();
  EXPECT_EQ(run(*host, "const a = crypto; a === crypto && a instanceof Crypto && a.subtle instanceof SubtleCrypto"),
            "true");
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    EXPECT_FALSE(standard::materialise_lazy_global(ctx, "crypto"));
    EXPECT_TRUE(standard::lazy_crypto_init(ctx));  // already made: nothing to do
  });
  EXPECT_EQ(run(*host, "a === crypto"), "true");
  // Assigning a placeholder name before any read replaces just that name with 5. `crypto` still
  // materialises with its members.
  auto assigned = make_host();
  EXPECT_EQ(run(*assigned, "CryptoKey = 5; [CryptoKey, typeof crypto.randomUUID]"), "[5,\"function\"]");
}

// A bare QuickJS runtime and context with no host behind them. The placeholders install, but
// reading them gives `undefined` rather than throwing. The test frees the value, then the context,
// then the runtime itself, since no host owns them.
TEST(LazyCrypto, WithoutAVmRecordThePlaceholdersReadAsUndefined) {
  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = JS_NewContext(rt);
  ASSERT_TRUE(standard::install_lazy_placeholders(ctx));
  const char js[] = "[typeof crypto, typeof CryptoKey, typeof process]";
  JSValue r = JS_Eval(ctx, js, sizeof js - 1, "t.js", JS_EVAL_TYPE_GLOBAL);
  std::string out;
  console_append_value(ctx, r, out);
  EXPECT_EQ(out, R"(["undefined","undefined","undefined"])");
  JS_FreeValue(ctx, r);
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
}

// Constructors refuse direct use. `getRandomValues` fills and returns the same array. 16384
// `Uint32Array` elements are exactly 65536 bytes, which is accepted, while 65537 bytes throws a
// RangeError carrying the code QuotaExceededError. Float arrays, plain arrays and DataViews are
// refused. An offset view counts only its own 4 bytes. `randomBytes` takes only an integer number
// from 0 to 2147483647.
TEST(LazyCrypto, MembersAndTheirRefusals) {
  auto host = make_host();
  struct Case {
    const char* js;
    const char* out;
  } cases[] = {
      {"new Crypto()", "throws: TypeError: Illegal constructor"},
      {"new SubtleCrypto()", "throws: TypeError: Illegal constructor"},
      {"CryptoKey()", "throws: TypeError: Illegal constructor"},
      {"const u = new Uint8Array(64); crypto.getRandomValues(u) === u && u.some((b) => b !== 0)", "true"},
      {"crypto.getRandomValues(new Uint32Array(16384)).length", "16384"},
      {"crypto.getRandomValues(new BigInt64Array(2)).length", "2"},
      {"crypto.getRandomValues(new Uint8Array(65537))",
       "throws: RangeError: crypto.getRandomValues: the byte length 65537 is over the 65536-byte limit"},
      {"try { crypto.getRandomValues(new Uint8Array(65537)) } catch (e) { e.code }", "QuotaExceededError"},
      {"crypto.getRandomValues(new Float64Array(2))",
       "throws: TypeError: crypto.getRandomValues: an integer typed array"},
      {"crypto.getRandomValues([1, 2])", "throws: TypeError: crypto.getRandomValues: an integer typed array"},
      {"crypto.getRandomValues(new DataView(new ArrayBuffer(4)))",
       "throws: TypeError: crypto.getRandomValues: an integer typed array"},
      {"crypto.getRandomValues(new Uint8Array(new ArrayBuffer(8), 4)).length", "4"},
      {"/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(crypto.randomUUID())", "true"},
      {"crypto.randomUUID() !== crypto.randomUUID()", "true"},
      {"const r = crypto.randomBytes(32); [r instanceof Uint8Array, r.length]", "[true,32]"},
      {"[crypto.randomBytes(0).length, crypto.randomBytes.name]", R"([0,"randomBytes"])"},
      {"crypto.randomBytes('8')", "throws: TypeError: crypto.randomBytes: a size number"},
      {"crypto.randomBytes(-1)", "throws: RangeError: crypto.randomBytes: a size from 0 to 2147483647"},
      {"crypto.randomBytes(1.5)", "throws: RangeError: crypto.randomBytes: a size from 0 to 2147483647"},
  };
  // Every case shares one host. The streamed case text names the failing expression.
  for (const auto& c : cases) EXPECT_EQ(outcome(*host, c.js), c.out) << c.js;
}

// One byte over the 16777216-byte heap limit is refused. 1e12 is refused with the same message
// printed as a whole number, with `code` set to ERR_OUT_OF_RANGE, while a small request still
// works.
TEST(LazyCrypto, RandomBytesStayWithinTheVmLimit) {
  auto host = host_with_heap_limit(16u << 20);
  EXPECT_EQ(outcome(*host, "crypto.randomBytes(16777217)"),
            "throws: RangeError: crypto.randomBytes: the size 16777217 is over the VM's 16777216-byte limit");
  EXPECT_EQ(run(*host, "try { crypto.randomBytes(1e12) } catch (e) { [e.code, e.message] }"),
            R"(["ERR_OUT_OF_RANGE","crypto.randomBytes: the size 1000000000000 is over the VM's 16777216-byte limit"])");
  EXPECT_EQ(run(*host, "crypto.randomBytes(1024).length"), "1024");
}

TEST(StandardModules, ImportingCryptoFirstMakesTheGlobalsRealOnce) {
  auto host = make_host();
  // Importing "crypto" before any global read also materialises the globals, so both accessor
  // checks read false. The default export and `webcrypto` are the global `crypto` itself, and the
  // named functions are the very members of that object.
  EXPECT_EQ(bundle_out(*host, std::string(R"(
    import c, { randomBytes, randomUUID, getRandomValues, webcrypto, subtle } from "crypto";
    const isAccessor = )") + kIsAccessor + R"(;
    globalThis.out = [isAccessor("crypto"), isAccessor("CryptoKey"), c === crypto, webcrypto === crypto,
                      subtle === crypto.subtle, randomBytes === crypto.randomBytes, randomBytes(3).length,
                      randomUUID().length, getRandomValues(new Uint8Array(2)).length];
  )"),
            "[false,false,true,true,true,true,3,36,2]");
  EXPECT_EQ(run(*host, "crypto === globalThis.crypto && Crypto.prototype === Object.getPrototypeOf(crypto)"), "true");
}

TEST(StandardModules, PathTexts) {
  auto host = make_host();
  // `path` is stored on `globalThis` so the later `outcome` calls, which run as separate scripts,
  // can reach it. `path.posix` is the module itself, and the separator is "/".
  ASSERT_EQ(bundle_out(*host, "import path, { join, sep } from 'path'; globalThis.p = path; "
                              "globalThis.out = [path.posix === path, join === path.join, sep];"),
            R"([true,true,"/"])");
  // `normalize` keeps a trailing slash, drops `..` above the root of an absolute path but keeps it
  // for a relative one, and turns "" into ".". `join` skips empty parts. `resolve` restarts at the
  // last absolute part and treats "/" as the working directory, as `resolve('x')` giving "/x"
  // shows. A leading-dot name has no extension.
  struct Case {
    const char* js;
    const char* out;
  } cases[] = {
      {"p.normalize('/a//b/../c/./d/')", "/a/c/d/"},
      {"p.normalize('../a/../../b')", "../../b"},
      {"p.normalize('/../x')", "/x"},
      {"p.normalize('')", "."},
      {"p.join('a', '', 'b/', '../c')", "a/c"},
      {"p.join()", "."},
      {"p.resolve('a', '/b', 'c/..', 'd')", "/b/d"},
      {"p.resolve('x')", "/x"},
      {"p.relative('/a/b/c', '/a/d')", "../../d"},
      {"p.dirname('/a/b/')", "/a"},
      {"p.dirname('file')", "."},
      {"p.dirname('/')", "/"},
      {"p.basename('/a/b.txt', '.txt')", "b"},
      {"p.extname('archive.tar.gz')", ".gz"},
      {"p.extname('.profile')", ""},
      {"p.parse('/home/u/file.txt')", R"({"root":"/","dir":"/home/u","base":"file.txt","ext":".txt","name":"file"})"},
      {"p.format({ dir: '/x', name: 'y', ext: '.z' })", "/x/y.z"},
      {"p.isAbsolute('/a') && !p.isAbsolute('a')", "true"},
      {"p.join('a', 5)", "throws: TypeError: path.join: a path string"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(*host, c.js), c.out) << c.js;
}

TEST(StandardModules, ZlibRoundTripsAndRefusals) {
  // The 32 MiB limit is what the `maxOutputLength` refusal below quotes as 33554432. The module
  // exposes seven keys.
  auto host = host_with_heap_limit(32u << 20);
  ASSERT_EQ(bundle_out(*host, "import * as z from 'zlib'; globalThis.z = z; globalThis.out = Object.keys(z).length;"),
            "7");
  // `String.fromCharCode` over the bytes turns each output back into text. `unzipSync` accepts
  // both gzip and zlib input. The first gzip byte is 31.
  EXPECT_EQ(run(*host, R"(
    const text = "hello hello hello hello";
    const back = (u) => String.fromCharCode(...u);
    [back(z.inflateSync(z.deflateSync(text))), back(z.gunzipSync(z.gzipSync(text, { level: 9 }))),
     back(z.inflateRawSync(z.deflateRawSync(text))), back(z.unzipSync(z.gzipSync(text))),
     back(z.unzipSync(z.deflateSync(text))), z.gzipSync(new Uint8Array([1, 2, 3]))[0]]
  )"),
            R"(["hello hello hello hello","hello hello hello hello","hello hello hello hello","hello hello hello hello","hello hello hello hello",31])");
  // Data errors carry a zlib code such as Z_DATA_ERROR. Gzip output cut to 12 bytes is reported as
  // an unexpected end. `level` must lie in -1..9. A `maxOutputLength` of 4096 refuses 5000 output
  // bytes but 5000 allows them. A limit above the VM heap is refused before any inflating.
  struct Case {
    const char* js;
    const char* out;
  } cases[] = {
      {"z.inflateSync('not zlib data')", "throws: Error: zlib.inflateSync: incorrect header check"},
      {"try { z.inflateSync('not zlib data') } catch (e) { e.code }", "Z_DATA_ERROR"},
      {"z.gunzipSync(z.gzipSync('abcdef').subarray(0, 12))", "throws: Error: zlib.gunzipSync: unexpected end of file"},
      {"z.deflateSync(5)", "throws: TypeError: zlib.deflateSync: a string, an ArrayBuffer or a typed array"},
      {"z.deflateSync('x', { level: 12 })", "throws: RangeError: zlib.deflateSync: level must be an integer from -1 to 9"},
      {"z.inflateSync(z.deflateSync('a'.repeat(5000)), { maxOutputLength: 4096 })",
       "throws: RangeError: zlib.inflateSync: the output is over the 4096-byte limit"},
      {"z.inflateSync(z.deflateSync('a'), { maxOutputLength: 1e9 })",
       "throws: RangeError: zlib.inflateSync: the size 1000000000 is over the VM's 33554432-byte limit"},
      {"z.inflateSync(z.deflateSync('a'.repeat(5000)), { maxOutputLength: 5000 }).length", "5000"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(*host, c.js), c.out) << c.js;
}

TEST(StandardModules, BufferEncodingsAndSizeLimits) {
  // `Buffer` is stored globally for the cases below, and instances are `Uint8Array`s.
  auto host = host_with_heap_limit(16u << 20);
  ASSERT_EQ(bundle_out(*host, "import { Buffer } from 'buffer'; globalThis.B = Buffer; "
                              "globalThis.out = B.from('hi') instanceof Uint8Array;"),
            "true");
  // "é" encodes as the two UTF-8 bytes c3a9, so `byteLength` gives 2. An invalid byte such as 0xff
  // decodes as U+FFFD. Base64 input without padding is accepted. `alloc` repeats its fill string
  // until the size is reached, so "ab" over 5 bytes gives "ababa". `isBuffer` is false for a plain
  // `Uint8Array`. Sizes over the 16777216-byte heap limit throw with code ERR_OUT_OF_RANGE.
  struct Case {
    const char* js;
    const char* out;
  } cases[] = {
      {"B.from('h\\u00e9llo').toString('hex')", "68c3a96c6c6f"},
      {"B.from('68c3a96c6c6f', 'hex').toString()", "héllo"},
      {"B.from('hello!').toString('base64')", "aGVsbG8h"},
      {"B.from('aGVsbG8', 'base64').toString()", "hello"},
      {"B.from([104, 0xff, 105]).toString()", "h\xEF\xBF\xBDi"},
      {"B.from('abc').toString('latin1', 1)", "bc"},
      {"B.byteLength('\\u00e9')", "2"},
      {"B.concat([B.from('ab'), B.from('cd')]).toString()", "abcd"},
      {"B.alloc(5, 'ab').toString()", "ababa"},
      {"B.isBuffer(B.alloc(1)) && !B.isBuffer(new Uint8Array(1))", "true"},
      {"B.from('abcd').slice(1, 3).toString()", "bc"},
      {"B.from('ab').equals(B.from('ab'))", "true"},
      {"JSON.stringify(B.from([1, 2]))", R"({"type":"Buffer","data":[1,2]})"},
      {"B.from('x', 'utf16')", "throws: TypeError: Buffer.from: unknown encoding `utf16`"},
      {"B.alloc(-1)", "throws: RangeError: Buffer.alloc: a size from 0 to 2147483647"},
      {"B.allocUnsafe(16777217)",
       "throws: RangeError: Buffer.allocUnsafe: the size 16777217 is over the VM's 16777216-byte limit"},
      {"try { B.allocUnsafeSlow(2e7) } catch (e) { e.code }", "ERR_OUT_OF_RANGE"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(*host, c.js), c.out) << c.js;
}

// With `lockdown` set, `eval` is gone, yet all four modules still load and work.
TEST(StandardModules, ServedUnderTheLockdownToo) {
  HostOptions o;
  o.lockdown = true;
  auto host = make_host(std::move(o));
  EXPECT_EQ(bundle_out(*host, R"(
    import { Buffer } from "buffer";
    import { join } from "path";
    import { gzipSync, gunzipSync } from "zlib";
    import { randomUUID } from "crypto";
    const b = Buffer.from(gunzipSync(gzipSync("locked")));
    globalThis.out = [b.toString(), b.toString("hex"), join("/a", "b"), randomUUID().length, typeof eval];
  )"),
            R"(["locked","6c6f636b6564","/a/b",36,"undefined"])");
}

TEST(StandardModules, UrlAndConsoleComeFromTheGlobals) {
  auto host = make_host();
  // `Object.keys` is sorted so the comparison does not depend on export order. The `console`
  // module's default export is the global `console` itself.
  EXPECT_EQ(bundle_out(*host, R"(
    globalThis.URL = class URL {};
    import konsole from "console";
    import * as url from "url";
    globalThis.out = [konsole === console, Object.keys(url).sort()];
  )"),
            R"([true,["URL","URLSearchParams","default"]])");
}

TEST(StandardModules, OtherStandardNamesAreRefusedWithTheLoadingError) {
  // Each name gets a fresh host, and every one fails the load with the same generic loading error,
  // including a path-like name.
  for (const char* name : {"os", "net", "process", "websocket", "fs/promises"}) {
    auto host = make_host();
    EXPECT_EQ(bundle_out(*host, std::string("import x from '") + name + "';"),
              std::string("load error: Error: Error loading module '") + name + "'");
  }
  auto host = make_host();
  // A dynamic import of a refused name rejects with a ReferenceError. The rejection handler has
  // run by the next entry, as the following check shows.
  EXPECT_EQ(run(*host, "import('os').catch((e) => { globalThis.refusal = e instanceof ReferenceError; }); 0"), "0");
  EXPECT_EQ(run(*host, "refusal"), "true");
  host->enter(BudgetPhase::CallIntoJs, [&](JSContext* ctx) {
    // The 6-character name contains an embedded NUL after "path", so it does not match "path". The
    // load returns null and leaves an exception pending, which the test takes and frees.
    EXPECT_EQ(standard::standard_module_load(ctx, std::string("path\0x", 6)), nullptr);
    JS_FreeValue(ctx, JS_GetException(ctx));
  });
}

}  // namespace
}  // namespace qev_js
