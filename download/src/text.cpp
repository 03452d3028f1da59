/*
 * Splits text on Unicode white space and tests for it, decoding one character at a time with
 * next_char so multi-byte white space is found.
 */
#include "download/src/text.h"

namespace download {

// piece_start holds the byte offset of the open piece, or npos between pieces. "  a bc " gives "a"
// and "bc", while empty or all-white text gives no pieces. The pieces view text, so it must
// outlive them.
std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t at = pos;
    bool white = is_white_space(next_char(text, pos));
    if (white && piece_start != std::string_view::npos) {
      pieces.push_back(text.substr(piece_start, at - piece_start));
      piece_start = std::string_view::npos;
    } else if (!white && piece_start == std::string_view::npos) {
      piece_start = at;
    }
  }
  if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start));
  return pieces;
}

bool contains_white(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_white_space(next_char(text, pos))) return true;
  }
  return false;
}

}  // namespace download
