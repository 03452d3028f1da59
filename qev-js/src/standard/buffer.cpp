/*
 * Builds the module "buffer" by running an embedded script factory with a helpers object of three
 * native functions: a size guard, UTF-8 encoding and UTF-8 decoding. The script defines Buffer as
 * a Uint8Array subclass and does the hex, base64 and latin1 conversions itself, sending only utf8
 * through the native helpers. Every allocator that takes a size passes through checkSize.
 * checkSize rejects non-integers and values outside 0 to 2147483647 with ERR_OUT_OF_RANGE, and
 * then calls native.guard so the VM's size limit also applies.
 */
#include "qev-js/src/standard/buffer.h"

#include <string>

#include "qev-js/src/standard/factory.h"
#include "qev-js/src/standard/size_guard.h"
#include "qev-js/src/value.h"

namespace qev_js::standard {

namespace {

// Encoding names are lower-cased, undefined means utf8, and binary is latin1. Hex decoding drops
// an odd last digit and stops at the first pair that is not two hex digits: "0a1z3" gives [0x0a].
// Base64 decoding turns - and _ into + and /, drops every other non-alphabet character including
// padding, and emits a byte each time 8 bits have gathered. Base64 encoding emits 4 characters per
// 3 bytes and pads a short tail with "=": one byte 0xff gives "/w==".
constexpr const char kBufferSource[] = R"JS((function (native) {
  "use strict";
  const B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const encodingOf = (name, enc) => {
    const e = enc === undefined ? "utf8" : String(enc).toLowerCase();
    if (e === "utf8" || e === "utf-8") return "utf8";
    if (e === "hex" || e === "base64" || e === "latin1") return e;
    if (e === "binary") return "latin1";
    throw new TypeError(name + ": unknown encoding `" + enc + "`");
  };
  const checkSize = (name, size) => {
    if (typeof size !== "number") throw new TypeError(name + ": a size number");
    if (!(size >= 0 && size <= 2147483647) || Math.trunc(size) !== size) {
      const e = new RangeError(name + ": a size from 0 to 2147483647");
      e.code = "ERR_OUT_OF_RANGE";
      throw e;
    }
    native.guard(name, size);
  };
  const encode = (name, text, enc) => {
    switch (encodingOf(name, enc)) {
      case "utf8": return native.utf8Encode(text);
      case "latin1": {
        const out = new Uint8Array(text.length);
        for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i) & 0xff;
        return out;
      }
      case "hex": {
        const n = text.length >> 1;
        const out = [];
        for (let i = 0; i < n; i++) {
          const b = parseInt(text.substr(i * 2, 2), 16);
          if (!/^[0-9a-fA-F]{2}$/.test(text.substr(i * 2, 2))) break;
          out.push(b);
        }
        return Uint8Array.from(out);
      }
      case "base64": {
        const clean = text.replace(/[^A-Za-z0-9+/\-_]/g, "").replace(/-/g, "+").replace(/_/g, "/");
        const out = [];
        let bits = 0, value = 0;
        for (const ch of clean) {
          value = (value << 6) | B64.indexOf(ch);
          bits += 6;
          if (bits >= 8) {
            bits -= 8;
            out.push((value >> bits) & 0xff);
          }
        }
        return Uint8Array.from(out);
      }
    }
  };
  class Buffer extends Uint8Array {
    static alloc(size, fill, enc) {
      checkSize("Buffer.alloc", size);
      const b = new Buffer(size);
      if (fill !== undefined && size > 0) {
        const pattern = typeof fill === "string" ? encode("Buffer.alloc", fill, enc)
                      : typeof fill === "number" ? [fill & 0xff] : fill;
        if (pattern.length) for (let i = 0; i < size; i++) b[i] = pattern[i % pattern.length];
      }
      return b;
    }
    static allocUnsafe(size) {
      checkSize("Buffer.allocUnsafe", size);
      return new Buffer(size);
    }
    static allocUnsafeSlow(size) {
      checkSize("Buffer.allocUnsafeSlow", size);
      return new Buffer(size);
    }
    static from(value, encOrOffset, length) {
      if (typeof value === "string") {
        const bytes = encode("Buffer.from", value, encOrOffset);
        return new Buffer(bytes.buffer, bytes.byteOffset, bytes.length);
      }
      if (value instanceof ArrayBuffer)
        return new Buffer(value, encOrOffset === undefined ? 0 : encOrOffset,
                          length === undefined ? value.byteLength - (encOrOffset || 0) : length);
      if (ArrayBuffer.isView(value) || Array.isArray(value)) {
        const b = new Buffer(value.length);
        for (let i = 0; i < value.length; i++) b[i] = value[i];
        return b;
      }
      throw new TypeError("Buffer.from: a string, an array, an ArrayBuffer or a typed array");
    }
    static isBuffer(v) { return v instanceof Buffer; }
    static isEncoding(enc) {
      try { encodingOf("", enc); return true; } catch (e) { return false; }
    }
    static byteLength(value, enc) {
      if (typeof value === "string") return encode("Buffer.byteLength", value, enc).length;
      if (value instanceof ArrayBuffer || ArrayBuffer.isView(value)) return value.byteLength;
      throw new TypeError("Buffer.byteLength: a string, an ArrayBuffer or a typed array");
    }
    static concat(list, total) {
      if (!Array.isArray(list)) throw new TypeError("Buffer.concat: an array of buffers");
      const size = total === undefined ? list.reduce((n, b) => n + b.length, 0) : total;
      const out = Buffer.alloc(size);
      let at = 0;
      for (const b of list) {
        for (let i = 0; i < b.length && at < size; i++) out[at++] = b[i];
        if (at >= size) break;
      }
      return out;
    }
    toString(enc, start, end) {
      const s = start === undefined ? 0 : Math.max(0, start | 0);
      const e = end === undefined ? this.length : Math.min(this.length, end | 0);
      const bytes = s >= e ? new Uint8Array(0) : Uint8Array.prototype.subarray.call(this, s, e);
      switch (encodingOf("Buffer.toString", enc)) {
        case "utf8": return native.utf8Decode(bytes);
        case "latin1": {
          let out = "";
          for (const b of bytes) out += String.fromCharCode(b);
          return out;
        }
        case "hex": {
          let out = "";
          for (const b of bytes) out += (b < 16 ? "0" : "") + b.toString(16);
          return out;
        }
        case "base64": {
          let out = "";
          for (let i = 0; i < bytes.length; i += 3) {
            const n = (bytes[i] << 16) | ((bytes[i + 1] || 0) << 8) | (bytes[i + 2] || 0);
            out += B64[(n >> 18) & 63] + B64[(n >> 12) & 63];
            out += i + 1 < bytes.length ? B64[(n >> 6) & 63] : "=";
            out += i + 2 < bytes.length ? B64[n & 63] : "=";
          }
          return out;
        }
      }
    }
    equals(other) {
      if (!ArrayBuffer.isView(other)) throw new TypeError("Buffer.equals: a buffer");
      if (other.length !== this.length) return false;
      for (let i = 0; i < this.length; i++) if (this[i] !== other[i]) return false;
      return true;
    }
    slice(start, end) { return this.subarray(start, end); }
    toJSON() { return { type: "Buffer", data: Array.from(this) }; }
  }
  return { Buffer, default: { Buffer }, kMaxLength: 2147483647 };
}))JS";

// With no arguments the name defaults to "Buffer" and the size to 0. A failing string or number
// conversion returns with its exception already pending. The function answers undefined when
// size_guard accepts the size, and otherwise JS_EXCEPTION with whatever size_guard threw.
JSValue guard_fn(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  auto name = argc > 0 ? js_value_to_string(ctx, argv[0]) : std::optional<std::string>("Buffer");
  if (!name) return JS_EXCEPTION;
  double size = 0;
  if (argc > 1 && JS_ToFloat64(ctx, &size, argv[1]) < 0) return JS_EXCEPTION;
  if (!size_guard(ctx, name->c_str(), size)) return JS_EXCEPTION;
  return JS_UNDEFINED;
}

JSValue utf8_encode(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  // A missing argument is converted as undefined. The string's bytes are copied into a fresh
  // Uint8Array.
  auto text = js_value_to_string(ctx, argc > 0 ? argv[0] : JS_UNDEFINED);
  if (!text) return JS_EXCEPTION;
  return new_uint8_array(ctx, reinterpret_cast<const uint8_t*>(text->data()), text->size());
}

JSValue utf8_decode(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  size_t offset = 0, length = 0, per = 0, size = 0;
  // Reads the view's window (byte offset and byte length) into its backing ArrayBuffer; a non-view
  // argument returns the exception this call raises.
  JSValue buffer = JS_GetTypedArrayBuffer(ctx, argc > 0 ? argv[0] : JS_UNDEFINED, &offset, &length, &per);
  if (JS_IsException(buffer)) return buffer;
  // Holds the buffer reference so that every return below frees it.
  Scoped hold(ctx, buffer);
  uint8_t* p = JS_GetArrayBuffer(ctx, &size, buffer);
  // A detached buffer, or a window reaching past the buffer's end, decodes to the empty string
  // rather than throwing.
  if (!p || offset + length > size) return JS_NewString(ctx, "");
  std::string_view bytes(reinterpret_cast<const char*>(p + offset), length);
  std::string out;
  out.reserve(length);
  // Each sequence that utf8_next accepts is copied unchanged; each step it rejects adds U+FFFD,
  // encoded as the three bytes EF BF BD.
  for (size_t i = 0; i < bytes.size();) {
    size_t from = i;
    if (utf8_next(bytes, i)) out.append(bytes.substr(from, i - from));
    else out += "\xEF\xBF\xBD";
  }
  return JS_NewStringLen(ctx, out.data(), out.size());
}

}  // namespace

JSValue buffer_module_object(JSContext* ctx) {
  Scoped helpers(ctx, JS_NewObject(ctx));
  if (helpers.is_exception()) return JS_EXCEPTION;
  // The helpers become the factory's `native` parameter; a failed definition leaves its exception
  // pending.
  bool ok = define_values(ctx, helpers,
                          {{"guard", JS_NewCFunction(ctx, guard_fn, "guard", 2)},
                           {"utf8Encode", JS_NewCFunction(ctx, utf8_encode, "utf8Encode", 1)},
                           {"utf8Decode", JS_NewCFunction(ctx, utf8_decode, "utf8Decode", 1)}});
  if (!ok) return JS_EXCEPTION;
  // The length drops the literal's terminating NUL.
  return run_module_factory(ctx, "buffer", {kBufferSource, sizeof kBufferSource - 1}, helpers);
}

}  // namespace qev_js::standard
