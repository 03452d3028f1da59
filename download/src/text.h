// Unicode text rules shared by the download code: lossy UTF-8 decoding, White_Space,
// full lower-casing and letters-or-numbers, all on UTF-8 strings.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace download {

// Decodes bytes as UTF-8, putting U+FFFD in place of every invalid sequence.
std::string utf8_lossy(std::string_view bytes);
// A path's text form (invalid sequences become U+FFFD).
std::string path_text(const std::filesystem::path& p);

// One code point of valid UTF-8 text starting at `pos`; `pos` moves past it.
char32_t next_char(std::string_view text, std::size_t& pos);
std::size_t char_count(std::string_view text);
void append_char(std::string& out, char32_t c);

bool is_white_space(char32_t c);
bool is_alphanumeric(char32_t c);

// Text without Unicode white space at both ends.
std::string_view trim_white(std::string_view text);
// The non-empty pieces between runs of white space.
std::vector<std::string_view> split_white(std::string_view text);
bool contains_white(std::string_view text);

// Full Unicode lower-case mapping (a character may become several).
std::string to_lower_full(std::string_view text);

}  // namespace download
