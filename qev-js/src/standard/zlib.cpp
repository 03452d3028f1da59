/*
 * Implements the seven synchronous zlib functions as one native routine selected by the function's
 * magic index into kCodecs. A call reads the input as bytes and checks the level and
 * maxOutputLength options. It sets the output bound from those options and the VM's heap limit. It
 * then runs deflate or inflate in 16 KiB chunks with Z_FINISH and returns the output as a new
 * Uint8Array, or throws an error whose code names the failure.
 */
#include "qev-js/src/standard/zlib.h"

#include <zlib.h>

#include <cmath>
#include <string>
#include <vector>

#include "qev-js/src/standard/size_guard.h"
#include "qev-js/src/value.h"

namespace qev_js::standard {

namespace {

// A buffer no larger than the engine's typed arrays.
constexpr double kMaxOutput = 2147483647.0;

struct Codec {
  const char* name;  // the script name, "zlib." + export
  bool compress;
  int window_bits;
};

// Window bits follow zlib: 15 reads or writes the zlib wrapper, -15 raw deflate, 31 (15 + 16)
// gzip, and 47 (15 + 32) lets inflate detect a zlib or gzip header.
const Codec kCodecs[] = {
    {"deflateSync", true, 15},     {"inflateSync", false, 15}, {"deflateRawSync", true, -15},
    {"inflateRawSync", false, -15}, {"gzipSync", true, 31},     {"gunzipSync", false, 31},
    {"unzipSync", false, 47},
};

const char* zlib_code(int rc) {
  switch (rc) {
    case Z_DATA_ERROR: return "Z_DATA_ERROR";
    case Z_BUF_ERROR: return "Z_BUF_ERROR";
    case Z_MEM_ERROR: return "Z_MEM_ERROR";
    case Z_STREAM_ERROR: return "Z_STREAM_ERROR";
    case Z_NEED_DICT: return "Z_NEED_DICT";
    // Any other code, such as a version error, is reported as Z_ERRNO.
    default: return "Z_ERRNO";
  }
}

// The bytes of a string (UTF-8), an ArrayBuffer or a view; false with a TypeError.
bool input_bytes(JSContext* ctx, const std::string& fn, JSValueConst v, std::vector<uint8_t>& out) {
  if (JS_IsString(v)) {
    auto text = js_value_to_string(ctx, v);
    if (!text) return false;
    out.assign(text->begin(), text->end());
    return true;
  }
  size_t size = 0;
  if (uint8_t* p = JS_IsObject(v) ? JS_GetArrayBuffer(ctx, &size, v) : nullptr) {
    out.assign(p, p + size);
    return true;
  }
  // JS_GetArrayBuffer threw for a non-ArrayBuffer object; that exception is dropped before the
  // typed-array attempt.
  JS_FreeValue(ctx, JS_GetException(ctx));
  size_t offset = 0, length = 0, per = 0;
  JSValue buffer = JS_IsObject(v) ? JS_GetTypedArrayBuffer(ctx, v, &offset, &length, &per) : JS_EXCEPTION;
  if (!JS_IsException(buffer)) {
    Scoped hold(ctx, buffer);
    uint8_t* p = JS_GetArrayBuffer(ctx, &size, buffer);
    // The view's range must fit inside its buffer before it is copied.
    if (p && offset + length <= size) {
      out.assign(p + offset, p + offset + length);
      return true;
    }
  }
  JS_FreeValue(ctx, JS_GetException(ctx));
  js_throw_type_error(ctx, fn + ": a string, an ArrayBuffer or a typed array");
  return false;
}

// A number option of the options object; none when absent. False on a throwing read or
// a value that is not a number.
bool number_option(JSContext* ctx, const std::string& fn, JSValueConst options, const char* name,
                   std::optional<double>& out) {
  // A missing or non-object options argument leaves every option unset.
  if (!JS_IsObject(options)) return true;
  Scoped v(ctx, JS_GetPropertyStr(ctx, options, name));
  if (v.is_exception()) return false;
  if (JS_IsUndefined(v.get())) return true;
  if (!JS_IsNumber(v.get())) {
    js_throw_type_error(ctx, fn + ": " + name + " must be a number");
    return false;
  }
  double d = 0;
  JS_ToFloat64(ctx, &d, v);
  out = d;
  return true;
}

JSValue run_codec(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic) {
  const Codec& codec = kCodecs[magic];
  const std::string fn = std::string("zlib.") + codec.name;
  JSValueConst options = argc > 1 ? argv[1] : JS_UNDEFINED;
  std::vector<uint8_t> input;
  if (!input_bytes(ctx, fn, argc > 0 ? argv[0] : JS_UNDEFINED, input)) return JS_EXCEPTION;
  std::optional<double> level, max_output;
  if (!number_option(ctx, fn, options, "level", level) ||
      !number_option(ctx, fn, options, "maxOutputLength", max_output))
    return JS_EXCEPTION;
  // Rejects fractions, NaN and values outside -1..9; -1 is the zlib default level.
  if (level && !(*level >= -1 && *level <= 9 && std::trunc(*level) == *level))
    return throw_error_with_code(ctx, "RangeError", fn + ": level must be an integer from -1 to 9", "ERR_OUT_OF_RANGE");
  if (max_output && !(*max_output >= 1 && *max_output <= kMaxOutput))
    return throw_error_with_code(ctx, "RangeError", fn + ": maxOutputLength must be from 1 to 2147483647",
                           "ERR_OUT_OF_RANGE");
  if (max_output && !size_guard(ctx, fn.c_str(), *max_output)) return JS_EXCEPTION;
  double limit = max_output.value_or(kMaxOutput);
  // The bound is the smaller of maxOutputLength (default 2147483647) and the heap limit; with a
  // 1048576-byte limit and no option, output stops at 1048576 bytes.
  if (uint64_t vm = vm_byte_limit(ctx); vm != 0 && double(vm) < limit) limit = double(vm);

  z_stream zs{};
  int rc = codec.compress ? deflateInit2(&zs, level ? int(*level) : Z_DEFAULT_COMPRESSION, Z_DEFLATED,
                                         codec.window_bits, 8, Z_DEFAULT_STRATEGY)
                          : inflateInit2(&zs, codec.window_bits);
  if (rc != Z_OK) return throw_error_with_code(ctx, "Error", fn + ": " + (zs.msg ? zs.msg : "init failed"), zlib_code(rc));
  std::vector<uint8_t> out;
  uint8_t chunk[16384];
  zs.next_in = input.data();
  zs.avail_in = static_cast<uInt>(input.size());  // inputs above 4 GiB cannot reach here
  bool over = false;
  for (;;) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = codec.compress ? deflate(&zs, Z_FINISH) : inflate(&zs, Z_FINISH);
    size_t produced = sizeof chunk - zs.avail_out;
    // Checked before the chunk is appended, so the kept output never passes the bound; an output
    // exactly at the bound is accepted.
    if (double(out.size() + produced) > limit) {
      over = true;
      break;
    }
    out.insert(out.end(), chunk, chunk + produced);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && produced == 0) break;  // input ended before the stream did
    // inflate with Z_FINISH reports Z_BUF_ERROR when a full chunk was not enough room, so Z_OK and
    // Z_BUF_ERROR with output loop again; any other code ends the loop as an error.
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  // The message is copied before the stream is ended, while zs still holds it.
  std::string msg = zs.msg ? zs.msg : "";
  codec.compress ? deflateEnd(&zs) : inflateEnd(&zs);
  if (over)
    return throw_error_with_code(ctx, "RangeError",
                           fn + ": the output is over the " + std::to_string(uint64_t(limit)) + "-byte limit",
                           "ERR_BUFFER_TOO_LARGE");
  // A loop ended by no progress means the input was truncated.
  if (rc == Z_BUF_ERROR) return throw_error_with_code(ctx, "Error", fn + ": unexpected end of file", "Z_BUF_ERROR");
  if (rc != Z_STREAM_END)
    return throw_error_with_code(ctx, "Error", fn + ": " + (msg.empty() ? "zlib failed" : msg), zlib_code(rc));
  return new_uint8_array(ctx, out.data(), out.size());
}

}  // namespace

JSValue zlib_module_object(JSContext* ctx) {
  Scoped out(ctx, JS_NewObject(ctx));
  if (out.is_exception()) return JS_EXCEPTION;
  for (int i = 0; i < int(std::size(kCodecs)); ++i) {
    // Length 2 for input and options; magic i selects kCodecs[i].
    JSValue f = JS_NewCFunctionMagic(ctx, run_codec, kCodecs[i].name, 2, JS_CFUNC_generic_magic, i);
    if (JS_IsException(f) || !js_define_named_property(ctx, out, kCodecs[i].name, f)) return JS_EXCEPTION;
  }
  return out.release();
}

}  // namespace qev_js::standard
