// Text decoding for the script classes TextDecoder: one decoding step per chunk with byte
// order marks, stream tails and fatal mode, and the class itself.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qev_js::web {

enum class TextEncoding : uint8_t { Utf8 = 0, Utf16Le = 1, Utf16Be = 2, Windows1252 = 3 };

struct TextDecoderState {
  std::vector<uint8_t> pending;
  bool fatal = false;
  bool ignore_bom = false;
  bool bom_seen = false;
  TextEncoding encoding = TextEncoding::Utf8;
};

// The decoded text as UTF-8, or none for malformed input with `fatal` set. In stream mode
// an incomplete tail is held back for the next call; otherwise the stream ends here.
std::optional<std::string> text_decoder_decode(TextDecoderState& state, const uint8_t* bytes, size_t len,
                                               bool stream);

// The encoding a label names (ASCII case and surrounding whitespace ignored), or none.
std::optional<TextEncoding> text_encoding_for_label(std::string_view label);
const char* text_encoding_name(TextEncoding e);

// The bytes of an ArrayBuffer, a typed array or a DataView; none for any other value
// (nothing left pending).
std::optional<std::vector<uint8_t>> buffer_source_bytes(JSContext* ctx, JSValueConst v);

// Installs the global class TextDecoder.
bool install_text_decoder(JSContext* ctx);

}  // namespace qev_js::web
