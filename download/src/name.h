// The file stem of a downloaded video: its title cleaned of what a file name cannot hold,
// kept within a length budget, and numbered like the folder's other files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace download {

std::string make_file_stem(std::string_view folder, const std::vector<std::string>& file_names,
                           std::string_view title, std::string_view id);

// Drops leading decoration, characters a file name cannot hold and surplus white space.
std::string clean_name_text(std::string_view text);

// The number that begins a file name when white space follows it ("07 Intro.mp4" gives 7).
std::optional<std::uint64_t> leading_number(std::string_view name);

}  // namespace download
