// The archive's Unicode text rules, and the two splits the download code adds to them.
#pragma once

#include <string_view>
#include <vector>

#include "archive/src/text.h"

namespace download {

using archive::append_utf8;
using archive::char_count;
using archive::collapse_white;
using archive::is_alphanumeric;
using archive::is_white_space;
using archive::lossy_utf8;
using archive::next_char;
using archive::path_text;
using archive::to_lower;
using archive::trim_white;

// The non-empty pieces between runs of white space.
std::vector<std::string_view> split_white(std::string_view text);
bool contains_white(std::string_view text);

}  // namespace download
