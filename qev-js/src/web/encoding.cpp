/*
 * Decodes byte chunks in UTF-8, UTF-16 (either byte order) or windows-1252 into UTF-8 text, and
 * exposes this as the script class TextDecoder. text_decoder_decode carries a TextDecoderState
 * across calls. Bytes held back from a streamed chunk sit in `pending` and go in front of the next
 * chunk, and `bom_seen` makes sure the byte order mark is looked for only once per stream. A call
 * without `stream` ends the stream and resets both. Each script object owns one DecoderRecord;
 * decode reads its arguments first and only then borrows the record through NativeBorrow.
 */
#include "qev-js/src/web/encoding.h"

#include <algorithm>
#include <array>

#include "qev-js/src/value.h"
#include "qev-js/src/web/native_record.h"

namespace qev_js::web {

namespace {

// Appended in place of each malformed sequence, lone surrogate or odd trailing UTF-16 byte when
// the decoder is not fatal.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Picks 1 to 4 UTF-8 bytes by the code point's range. For example, 0xE9 is below 0x800, so it
// becomes 0xC3 (0xC0 | 0xE9 >> 6) followed by 0xA9 (0x80 | 0x29).
void append_code_point(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// The windows-1252 index for 0x80..0x9F; holes map to the C1 code point itself.
constexpr std::array<uint16_t, 32> kWindows1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// The accepted range of the second byte after a lead byte, per the UTF-8 well-formed table.
bool second_byte_ok(uint8_t lead, uint8_t b) {
  // Starts from any continuation byte; the four leads below narrow the range so overlong forms
  // (after E0, F0), surrogate code points (after ED) and values above U+10FFFF (after F4) fail at
  // the second byte.
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  return b >= lo && b <= hi;
}

// ASCII, continuation bytes, C0, C1 and F5..FF give 0, which the decoders treat as one ill-formed
// byte.
int sequence_length(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Bytes from `i` that form the valid start of a sequence running past the end, or 0.
size_t incomplete_tail_at(const uint8_t* p, size_t i, size_t n) {
  // Example: a chunk ending in E2 82 has need 3 at i = n-2, and 82 passes second_byte_ok for E2,
  // so 2 is returned and both bytes wait for the next chunk. It returns 0 when the sequence fits
  // (i + need <= n) and also when a byte already present breaks it, because such a sequence is
  // decoded or replaced now.
  int need = sequence_length(p[i]);
  if (need == 0 || i + need <= n) return 0;
  for (size_t k = i + 1; k < n; ++k) {
    bool ok = k == i + 1 ? second_byte_ok(p[i], p[k]) : (p[k] >= 0x80 && p[k] <= 0xBF);
    if (!ok) return 0;
  }
  return n - i;
}

// Copies valid sequences through unchanged and returns false at the first ill-formed one only when
// `fatal`. Otherwise each ill-formed stretch becomes one replacement; `out` is appended to, not
// cleared.
bool decode_utf8(const uint8_t* p, size_t n, bool fatal, std::string& out) {
  size_t i = 0;
  while (i < n) {
    uint8_t b = p[i];
    if (b < 0x80) {
      out += char(b);
      ++i;
      continue;
    }
    int need = sequence_length(b);
    size_t k = 1;
    bool ok = need != 0;
    while (ok && k < size_t(need)) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      uint8_t c = p[i + k];
      bool good = k == 1 ? second_byte_ok(b, c) : (c >= 0x80 && c <= 0xBF);
      if (!good) {
        ok = false;
        break;
      }
      ++k;
    }
    if (!ok) {
      if (fatal) return false;
      out += kReplacement;
      // k covers the lead plus the continuation bytes that were valid, so they are dropped
      // together. For example, E2 82 41 stops at k = 2 and gives one replacement, and 41 is then
      // decoded as ASCII on the next pass. A byte that cannot lead (need 0) is dropped alone.
      i += need == 0 ? 1 : k;  // one maximal ill-formed subsequence
      continue;
    }
    out.append(reinterpret_cast<const char*>(p + i), need);
    i += need;
  }
  return true;
}

bool decode_utf16(const uint8_t* p, size_t n, bool big_endian, bool fatal, std::string& out) {
  auto unit = [&](size_t i) -> uint16_t {
    return big_endian ? uint16_t(p[i] << 8 | p[i + 1]) : uint16_t(p[i + 1] << 8 | p[i]);
  };
  size_t i = 0;
  while (i + 1 < n) {
    uint16_t u = unit(i);
    i += 2;
    // A high surrogate pairs only with a low surrogate right after it. For example, D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If the next unit is not a low surrogate, it
    // is left for the next pass and only the high one is replaced below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      uint16_t low = unit(i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_code_point(out, 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // Any surrogate reaching this point is unpaired: either a low one, or a high one with no low
    // one after it, including at the end of the input.
    if (u >= 0xD800 && u <= 0xDFFF) {
      if (fatal) return false;
      out += kReplacement;
      continue;
    }
    append_code_point(out, u);
  }
  return true;
}

// Only the Unicode encodings have a byte order mark. Windows-1252 gets an empty view, which counts
// the mark as seen at once.
std::string_view bom_of(TextEncoding e) {
  switch (e) {
    case TextEncoding::Utf8:
      return "\xEF\xBB\xBF";
    case TextEncoding::Utf16Le:
      return "\xFF\xFE";
    case TextEncoding::Utf16Be:
      return "\xFE\xFF";
    default:
      return {};
  }
}

}  // namespace

std::optional<std::string> text_decoder_decode(TextDecoderState& state, const uint8_t* bytes, size_t len,
                                               bool stream) {
  // The held-back tail of the previous call goes in front of the new bytes. Clearing after the
  // move leaves `pending` empty whatever the move left behind, so only the code below can set it
  // again.
  std::vector<uint8_t> buf = std::move(state.pending);
  state.pending.clear();
  buf.insert(buf.end(), bytes, bytes + len);
  size_t start = 0;

  // The mark is looked for only at the start of a stream, and only once some bytes have arrived;
  // an empty chunk leaves the check for the next call.
  if (!state.bom_seen && !buf.empty()) {
    std::string_view bom = bom_of(state.encoding);
    auto begins = [&](size_t n) { return std::equal(buf.begin(), buf.begin() + n, bom.begin(), [](uint8_t a, char b) { return a == uint8_t(b); }); };
    if (bom.empty()) {
      state.bom_seen = true;
    } else if (buf.size() >= bom.size()) {
      state.bom_seen = true;
      if (!state.ignore_bom && begins(bom.size())) start = bom.size();
    } else if (stream && begins(buf.size())) {
      state.pending = std::move(buf);
      return std::string();
    } else {
      // The bytes are too short and either do not match the mark or the call is not streaming, so
      // the mark counts as absent.
      state.bom_seen = true;
    }
  }

  const uint8_t* p = buf.data() + start;
  size_t n = buf.size() - start;
  std::string out;
  bool ok = true;
  switch (state.encoding) {
    // Each byte is one character: 0x80..0x9F go through the table, and every other byte is its own
    // code point.
    case TextEncoding::Windows1252:
      for (size_t i = 0; i < n; ++i)
        append_code_point(out, p[i] >= 0x80 && p[i] < 0xA0 ? kWindows1252[p[i] - 0x80] : p[i]);
      break;
    case TextEncoding::Utf8: {
      if (stream) {
        // Only the last (at most three) bytes can begin a sequence that runs past the end.
        for (size_t i = n > 3 ? n - 3 : 0; i < n; ++i) {
          // The first position among the last three bytes that starts an unfinished sequence moves
          // it, and everything after it, to `pending`. n shrinks, so decode_utf8 never sees a cut
          // sequence that it would otherwise replace or fail on.
          if (incomplete_tail_at(p, i, n) != 0) {
            state.pending.assign(p + i, p + n);
            n = i;
            break;
          }
        }
      }
      ok = decode_utf8(p, n, state.fatal, out);
      break;
    }
    case TextEncoding::Utf16Le:
    case TextEncoding::Utf16Be: {
      bool be = state.encoding == TextEncoding::Utf16Be;
      size_t even = n & ~size_t(1);
      bool odd = n % 2 == 1;
      if (stream) {
        size_t keep_from = even;
        // A high surrogate as the last whole unit may pair with the next chunk's first unit, so it
        // is held back too. With n = 5 and a high surrogate at bytes 2..3, keep_from is 2 and
        // three bytes wait.
        if (even >= 2) {
          size_t last = even - 2;
          uint16_t u = be ? uint16_t(p[last] << 8 | p[last + 1]) : uint16_t(p[last + 1] << 8 | p[last]);
          if (u >= 0xD800 && u <= 0xDBFF) keep_from = last;
        }
        state.pending.assign(p + keep_from, p + n);
        ok = decode_utf16(p, keep_from, be, state.fatal, out);
      } else {
        ok = decode_utf16(p, even, be, state.fatal, out);
        // At the real end an odd byte cannot form a unit: fatal mode fails, and otherwise it
        // becomes one replacement.
        if (ok && odd) {
          if (state.fatal)
            ok = false;
          else
            out += kReplacement;
        }
      }
      break;
    }
  }

  // A non-stream call ends the stream, so the next call looks for a mark again and starts with no
  // tail.
  if (!stream) {
    state.bom_seen = false;
    state.pending.clear();
  }
  if (!ok) return std::nullopt;
  return out;
}

// Trims ASCII whitespace, lowercases ASCII letters only, then needs an exact match. For example, "
// UTF8\n" becomes "utf8" and maps to UTF-8, while a bare "utf-16" maps to little endian.
std::optional<TextEncoding> text_encoding_for_label(std::string_view label) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!label.empty() && space(label.front())) label.remove_prefix(1);
  while (!label.empty() && space(label.back())) label.remove_suffix(1);
  std::string l(label);
  std::transform(l.begin(), l.end(), l.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
  static const std::pair<const char*, TextEncoding> kLabels[] = {
      {"utf-8", TextEncoding::Utf8},          {"utf8", TextEncoding::Utf8},
      {"unicode-1-1-utf-8", TextEncoding::Utf8}, {"utf-16le", TextEncoding::Utf16Le},
      {"utf-16", TextEncoding::Utf16Le},      {"utf-16be", TextEncoding::Utf16Be},
      {"windows-1252", TextEncoding::Windows1252}, {"latin1", TextEncoding::Windows1252},
      {"iso-8859-1", TextEncoding::Windows1252}, {"ascii", TextEncoding::Windows1252},
      {"us-ascii", TextEncoding::Windows1252}, {"cp1252", TextEncoding::Windows1252},
  };
  for (const auto& [name, e] : kLabels)
    if (l == name) return e;
  return std::nullopt;
}

const char* text_encoding_name(TextEncoding e) {
  switch (e) {
    case TextEncoding::Utf8:
      return "utf-8";
    case TextEncoding::Utf16Le:
      return "utf-16le";
    case TextEncoding::Utf16Be:
      return "utf-16be";
    default:
      return "windows-1252";
  }
}

namespace {

// Allocated once per process on the first install; each runtime registers the class under this
// same id.
JSClassID decoder_class_id = 0;

// Owned by one TextDecoder object and deleted by decoder_finalizer. `borrowed` is the flag
// NativeBorrow sets for the length of one member call.
struct DecoderRecord {
  TextDecoderState state;
  bool borrowed = false;
};

void decoder_finalizer(JSRuntime*, JSValue v) { delete static_cast<DecoderRecord*>(JS_GetOpaque(v, decoder_class_id)); }

using Borrow = NativeBorrow<DecoderRecord>;

// A boolean option, or none with an exception pending.
std::optional<bool> bool_option(JSContext* ctx, JSValueConst options, const char* name) {
  // A non-object such as undefined, null or a number leaves every option false without reading
  // anything.
  if (!JS_IsObject(options)) return false;
  Scoped v(ctx, JS_GetPropertyStr(ctx, options, name));
  if (v.is_exception()) return std::nullopt;
  return JS_ToBool(ctx, v) > 0;
}

JSValue decoder_ctor(JSContext* ctx, JSValueConst new_target, int argc, JSValueConst* argv) {
  if (JS_IsUndefined(new_target)) return js_throw_type_error(ctx, "TextDecoder: the constructor needs `new`");
  TextEncoding encoding = TextEncoding::Utf8;
  if (argc > 0 && !JS_IsUndefined(argv[0])) {
    auto label = js_value_to_string(ctx, argv[0]);
    if (!label) return JS_EXCEPTION;
    auto e = text_encoding_for_label(*label);
    // An unknown label is a RangeError; a label whose string conversion throws keeps that
    // exception instead.
    if (!e) return js_throw_range_error(ctx, "TextDecoder: the encoding \"" + *label + "\" is not supported");
    encoding = *e;
  }
  JSValueConst options = argc > 1 ? argv[1] : JS_UNDEFINED;
  auto fatal = bool_option(ctx, options, "fatal");
  if (!fatal) return JS_EXCEPTION;
  auto ignore_bom = bool_option(ctx, options, "ignoreBOM");
  if (!ignore_bom) return JS_EXCEPTION;
  // The prototype comes from new_target, so a subclass constructed with `new` gets its own
  // prototype on an object of this class.
  Scoped proto(ctx, JS_GetPropertyStr(ctx, new_target, "prototype"));
  if (proto.is_exception()) return JS_EXCEPTION;
  JSValue obj = JS_NewObjectProtoClass(ctx, proto, decoder_class_id);
  if (JS_IsException(obj)) return obj;
  auto* r = new DecoderRecord;
  r->state.encoding = encoding;
  r->state.fatal = *fatal;
  r->state.ignore_bom = *ignore_bom;
  JS_SetOpaque(obj, r);
  return obj;
}

// magic: 0 encoding, 1 fatal, 2 ignoreBOM
JSValue decoder_getter(JSContext* ctx, JSValueConst self, int magic) {
  Borrow r(ctx, self, decoder_class_id, "TextDecoder");
  if (!r) return JS_EXCEPTION;
  switch (magic) {
    case 0:
      return JS_NewString(ctx, text_encoding_name(r->state.encoding));
    case 1:
      return JS_NewBool(ctx, r->state.fatal);
    default:
      return JS_NewBool(ctx, r->state.ignore_bom);
  }
}

JSValue decoder_decode(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv) {
  // Checked before the arguments are read, so a wrong receiver fails without running their
  // conversions.
  if (!JS_GetOpaque(self, decoder_class_id)) return js_throw_type_error(ctx, "Illegal invocation: not a TextDecoder");
  // Input and options are read before the borrow: their getters may run script code.
  JSValueConst input = argc > 0 ? argv[0] : JS_UNDEFINED;
  // A missing input adds no bytes; with stream false this flushes whatever `pending` holds.
  auto bytes = JS_IsUndefined(input) ? std::vector<uint8_t>{} : buffer_source_bytes(ctx, input);
  if (!bytes) return js_throw_type_error(ctx, "TextDecoder.decode: the input is an ArrayBuffer or a view of one");
  auto stream = bool_option(ctx, argc > 1 ? argv[1] : JS_UNDEFINED, "stream");
  if (!stream) return JS_EXCEPTION;
  std::optional<std::string> text;
  {
    Borrow r(ctx, self, decoder_class_id, "TextDecoder");
    if (!r) return JS_EXCEPTION;
    text = text_decoder_decode(r->state, bytes->data(), bytes->size(), *stream);
  }
  if (!text) return js_throw_type_error(ctx, "TextDecoder.decode: the data is not valid");
  return JS_NewStringLen(ctx, text->data(), text->size());
}

bool define_prototype(JSContext* ctx, JSValueConst proto) {
  const char* names[] = {"encoding", "fatal", "ignoreBOM"};
  // The three getters share decoder_getter and differ only by magic, which indexes both `names`
  // and the switch in decoder_getter.
  for (int magic = 0; magic < 3; ++magic) {
    JSCFunctionType fn;
    fn.getter_magic = decoder_getter;
    JSValue getter = JS_NewCFunction2(ctx, fn.generic, names[magic], 0, JS_CFUNC_getter_magic, magic);
    if (JS_IsException(getter)) return false;
    JSAtom atom = JS_NewAtom(ctx, names[magic]);
    int rc = JS_DefinePropertyGetSet(ctx, proto, atom, getter, JS_UNDEFINED, JS_PROP_CONFIGURABLE);
    JS_FreeAtom(ctx, atom);
    if (rc < 0) return false;
  }
  return js_define_named_property(ctx, proto, "decode", JS_NewCFunction(ctx, decoder_decode, "decode", 0), false);
}

}  // namespace

bool install_text_decoder(JSContext* ctx) {
  // The class is registered once per runtime; the prototype and constructor below are made once
  // per context.
  if (decoder_class_id == 0) JS_NewClassID(&decoder_class_id);
  JSRuntime* rt = JS_GetRuntime(ctx);
  if (!JS_IsRegisteredClass(rt, decoder_class_id)) {
    JSClassDef def{"TextDecoder", decoder_finalizer, nullptr, nullptr, nullptr};
    if (JS_NewClass(rt, decoder_class_id, &def) < 0) return false;
  }
  Scoped proto(ctx, JS_NewObject(ctx));
  if (proto.is_exception()) return false;
  if (!define_prototype(ctx, proto)) return false;
  JSValue ctor = JS_NewCFunction2(ctx, decoder_ctor, "TextDecoder", 0, JS_CFUNC_constructor, 0);
  if (JS_IsException(ctor)) return false;
  JS_SetConstructor(ctx, ctor, proto);
  // JS_SetClassProto takes over a reference, so proto is duplicated while the Scoped copy is
  // released on return.
  JS_SetClassProto(ctx, decoder_class_id, JS_DupValue(ctx, proto));
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  return js_define_named_property(ctx, global, "TextDecoder", ctor, false);
}

std::optional<std::vector<uint8_t>> buffer_source_bytes(JSContext* ctx, JSValueConst v) {
  // Each failed probe below leaves an exception pending. drop takes and frees it, so a rejected
  // value returns none with nothing pending.
  auto drop = [&] { JS_FreeValue(ctx, JS_GetException(ctx)); };
  size_t size = 0;
  if (!JS_IsObject(v)) return std::nullopt;
  if (uint8_t* p = JS_GetArrayBuffer(ctx, &size, v)) return std::vector<uint8_t>(p, p + size);
  drop();
  size_t offset = 0, length = 0, per = 0;
  JSValue buffer = JS_GetTypedArrayBuffer(ctx, v, &offset, &length, &per);
  if (!JS_IsException(buffer)) {
    uint8_t* base = JS_GetArrayBuffer(ctx, &size, buffer);
    JS_FreeValue(ctx, buffer);
    // A view whose range no longer fits its buffer yields an empty result rather than none.
    if (!base || offset + length > size) return std::vector<uint8_t>{};
    return std::vector<uint8_t>(base + offset, base + offset + length);
  }
  drop();
  // A DataView: its buffer, offset and length.
  Scoped global(ctx, JS_GetGlobalObject(ctx));
  Scoped view_ctor(ctx, JS_GetPropertyStr(ctx, global, "DataView"));
  if (JS_IsInstanceOf(ctx, v, view_ctor) != 1) {
    drop();
    return std::nullopt;
  }
  Scoped b(ctx, JS_GetPropertyStr(ctx, v, "buffer"));
  Scoped off(ctx, JS_GetPropertyStr(ctx, v, "byteOffset")), len(ctx, JS_GetPropertyStr(ctx, v, "byteLength"));
  uint8_t* base = JS_IsObject(b.get()) ? JS_GetArrayBuffer(ctx, &size, b) : nullptr;
  int64_t o = 0, l = 0;
  if (!base || JS_ToInt64(ctx, &o, off) < 0 || JS_ToInt64(ctx, &l, len) < 0) {
    drop();
    return std::nullopt;
  }
  // A negative offset or length, or one past the end, gives an empty result; for example,
  // byteOffset 4 with byteLength 8 on a 10-byte buffer.
  if (o < 0 || l < 0 || size_t(o + l) > size) return std::vector<uint8_t>{};
  return std::vector<uint8_t>(base + o, base + o + l);
}

}  // namespace qev_js::web
