/*
 * Tests text decoding at two levels: the native text_decoder_decode over byte chunks, and the
 * script TextDecoder class. In the first test each case sets up one TextDecoderState and feeds it
 * its chunks in order. After every call it checks the returned text and the bytes left in
 * `state.pending`. A chunk's stream flag decides whether incomplete trailing bytes are held for
 * the next call or replaced. The second test runs script snippets and compares their result, or
 * the caught error text, with the expected string.
 */
#include "qev-js/src/web/encoding.h"

#include <gtest/gtest.h>

#include "qev-js/tests/web_support.h"

namespace qev_js::web {
namespace {

using Bytes = std::vector<uint8_t>;

// Each Chunk holds one decode call: its input, whether it is a streaming call, and its expected
// result.
struct Chunk {
  Bytes bytes;
  bool stream;
  std::optional<std::string> text;  // none: the call fails
  // These are the bytes the state should still hold after the call. They stay empty when `stream`
  // is false, because the call then finishes the stream.
  Bytes pending;
};

struct Case {
  const char* what;
  TextEncoding encoding;
  // These settings are copied into the decoder state before the first chunk.
  bool fatal, ignore_bom;
  std::vector<Chunk> chunks;
};

TEST(TextDecoderDecode, ChunksAcrossStreamAndFatalModes) {
  // This is the UTF-8 encoding of U+FFFD, the replacement character, which non-fatal decoding
  // emits for bad input.
  const std::string fffd = "\xEF\xBF\xBD";
  const auto U8 = TextEncoding::Utf8, LE = TextEncoding::Utf16Le, BE = TextEncoding::Utf16Be,
             W = TextEncoding::Windows1252;
  // For example, "sequence split" holds E2 82 with empty output, then completes to E2 82 AC when
  // AC arrives. "bad byte then tail" replaces FF but keeps E2 82 pending because the call is
  // streaming. "new stream drops bom again" shows that a BOM is stripped again after a
  // non-streaming call ends the previous stream.
  const Case cases[] = {
      {"bom dropped", U8, false, false, {{{0xEF, 0xBB, 0xBF, 0x41}, false, "A", {}}}},
      {"bom kept", U8, false, true, {{{0xEF, 0xBB, 0xBF, 0x41}, false, "\xEF\xBB\xBF" "A", {}}}},
      {"bom split", U8, false, false, {{{0xEF}, true, "", {0xEF}}, {{0xBB, 0xBF, 0x42}, true, "B", {}}}},
      {"sequence split", U8, false, false, {{{0xE2, 0x82}, true, "", {0xE2, 0x82}}, {{0xAC}, true, "\xE2\x82\xAC", {}}}},
      {"four bytes split thrice", U8, false, false,
       {{{0xF0}, true, "", {0xF0}}, {{0x9F, 0x98}, true, "", {0xF0, 0x9F, 0x98}}, {{0x80}, false, "\xF0\x9F\x98\x80", {}}}},
      {"ill-formed replaced", U8, false, false, {{{0xC3, 0x28}, false, fffd + "(", {}}}},
      {"ill-formed fatal", U8, true, false, {{{0xC3, 0x28}, false, std::nullopt, {}}}},
      {"bad byte then tail", U8, false, false, {{{0xFF, 0xE2, 0x82}, true, fffd, {0xE2, 0x82}}}},
      {"truncated at end of stream", U8, false, false, {{{0x41, 0xE2, 0x82}, false, "A" + fffd, {}}}},
      {"surrogate half encoded", U8, false, false, {{{0xED, 0xA0, 0x80}, false, fffd + fffd + fffd, {}}}},
      {"new stream drops bom again", U8, false, false,
       {{{0xEF, 0xBB, 0xBF, 0x41}, false, "A", {}}, {{0xEF, 0xBB, 0xBF, 0x42}, false, "B", {}}}},
      {"utf16 odd byte", LE, false, false, {{{0x41, 0x00, 0x42}, false, "A" + fffd, {}}}},
      {"utf16 odd byte fatal", LE, true, false, {{{0x41, 0x00, 0x42}, false, std::nullopt, {}}}},
      {"utf16 odd byte streamed", LE, false, false, {{{0x41, 0x00, 0x42}, true, "A", {0x42}}}},
      {"utf16 surrogate pair split", LE, false, false,
       {{{0x3D, 0xD8}, true, "", {0x3D, 0xD8}}, {{0x00, 0xDE}, true, "\xF0\x9F\x98\x80", {}}}},
      {"utf16 lone low surrogate", LE, false, false, {{{0x00, 0xDC, 0x41, 0x00}, false, fffd + "A", {}}}},
      {"utf16 high then letter", LE, false, false, {{{0x3D, 0xD8, 0x41, 0x00}, false, fffd + "A", {}}}},
      {"utf16 lone surrogate fatal", LE, true, false, {{{0x00, 0xDC}, false, std::nullopt, {}}}},
      {"utf16le bom", LE, false, false, {{{0xFF, 0xFE, 0x41, 0x00}, false, "A", {}}}},
      {"utf16be", BE, false, false, {{{0x00, 0x41}, false, "A", {}}}},
      {"utf16be bom", BE, false, false, {{{0xFE, 0xFF, 0x00, 0x41}, false, "A", {}}}},
      {"windows-1252", W, false, false, {{{0x80, 0x81, 0xE9, 0x41}, false, "\xE2\x82\xAC\xC2\x81\xC3\xA9" "A", {}}}},
  };
  for (const auto& c : cases) {
    // A fresh state per case keeps pending bytes and BOM handling from leaking into the next case.
    TextDecoderState state;
    state.encoding = c.encoding;
    state.fatal = c.fatal;
    state.ignore_bom = c.ignore_bom;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      const auto& ch = c.chunks[i];
      // The result is an optional string, and it is empty only when a fatal decoder meets invalid
      // input.
      auto text = text_decoder_decode(state, ch.bytes.data(), ch.bytes.size(), ch.stream);
      EXPECT_EQ(text, ch.text) << c.what << " chunk " << i;
      EXPECT_EQ(state.pending, ch.pending) << c.what << " chunk " << i;
    }
  }
}

// The cases show that `fatal` is read-only and is checked against its receiver. Labels are trimmed
// and matched without case, and 'latin1' maps to windows-1252. decode accepts buffers and views
// within their offset and length, treats a missing input as empty, and throws TypeError for other
// inputs.
TEST(TextDecoderClass, OptionsDecodeAndReceivers) {
  auto host = testing::make_host();
  struct Case {
    const char* js;
    const char* out;
  } cases[] = {
      {"new TextDecoder().fatal", "false"},
      {"new TextDecoder('utf-8', {fatal: true}).fatal", "true"},
      {"(() => { const d = new TextDecoder(); d.fatal = true; return d.fatal; })()", "false"},
      {"Object.getOwnPropertyDescriptor(TextDecoder.prototype, 'fatal').get.call({})",
       "throws: TypeError: Illegal invocation: not a TextDecoder"},
      {"[new TextDecoder(' UTF-16BE ').encoding, new TextDecoder('latin1').encoding, new TextDecoder().ignoreBOM]",
       "utf-16be,windows-1252,false"},
      {"new TextDecoder('koi8-r')", "throws: RangeError: TextDecoder: the encoding \"koi8-r\" is not supported"},
      {"new TextDecoder().decode(new Uint8Array([0xEF, 0xBB, 0xBF, 0x68, 0x69]))", "hi"},
      {"(() => { const d = new TextDecoder(); return d.decode(new Uint8Array([0xE2, 0x82]), {stream: true}) +"
       " '|' + d.decode(new Uint8Array([0xAC]).buffer); })()",
       "|\xE2\x82\xAC"},
      {"new TextDecoder().decode(new DataView(new Uint8Array([0x61, 0x62, 0x63]).buffer, 1, 1))", "b"},
      {"new TextDecoder().decode(new Uint8Array([0x61, 0x62, 0x63]).subarray(2))", "c"},
      {"new TextDecoder().decode()", ""},
      {"new TextDecoder('utf-8', {fatal: true}).decode(new Uint8Array([0xC3, 0x28]))",
       "throws: TypeError: TextDecoder.decode: the data is not valid"},
      {"new TextDecoder().decode('text')",
       "throws: TypeError: TextDecoder.decode: the input is an ArrayBuffer or a view of one"},
  };
  // run_caught turns a thrown error into "throws: " followed by its name and message, so errors
  // and normal results are compared the same way.
  for (const auto& c : cases) EXPECT_EQ(testing::run_caught(*host, c.js, "throws: "), c.out) << c.js;
}

}  // namespace
}  // namespace qev_js::web
