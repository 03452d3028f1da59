// Unicode text rules shared by the archive modules: lossy UTF-8 decoding, White_Space
// trimming and collapsing, full lower-casing, alphanumeric tests and path texts.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace archive {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at `i` and moves `i` past it. An invalid sequence decodes as
// U+FFFD and consumes its maximal valid prefix (at least one byte).
char32_t next_char(std::string_view s, std::size_t& i);

// The bytes as UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);

// Unicode White_Space property.
bool is_white_space(char32_t c);
// Unicode Alphabetic or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
inline bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string_view trim_white(std::string_view s);
std::string_view trim_white_start(std::string_view s);
// Splits at white space and joins the non-empty pieces with single blanks.
std::string collapse_white(std::string_view s);
// Full Unicode lower-case mapping (context-sensitive final sigma included).
std::string to_lower(std::string_view s);
// Number of Unicode scalar values of valid UTF-8 text.
std::size_t char_count(std::string_view s);

// The path's text, with U+FFFD in place of bytes that are not valid UTF-8.
std::string path_text(const std::filesystem::path& p);
// The path's file name as text (empty when there is none).
std::string file_name_text(const std::filesystem::path& p);

// Reads a whole file. On failure returns false and sets `error` to the OS error text.
bool read_whole_file(const std::filesystem::path& p, std::string& out, std::string& error);

}  // namespace archive
