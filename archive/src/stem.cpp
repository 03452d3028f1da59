/*
 * Reads an optional list number at the start of a video's base name and decides per folder whether
 * such numbers set titles and order. make_pending_video keeps both the plain and the
 * number-stripped title together with a strength. folder_is_numbered weighs all pending videos of
 * one folder, and finish_video then picks one title for each.
 */
#include "archive/src/stem.h"

#include "archive/src/text.h"

namespace archive {

std::optional<NumberPrefix> parse_number_prefix(std::string_view name) {
  std::size_t i = 0;
  const bool hash = !name.empty() && name[0] == '#';
  if (hash) ++i;
  const std::size_t digits_start = i;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  const std::size_t digits = i - digits_start;
  // One to three digits are allowed, and something must follow them: "12" alone or "1234 x" gives
  // no prefix.
  if (digits < 1 || digits > 3 || i == name.size()) return std::nullopt;

  const std::string_view after = name.substr(i);
  std::size_t sep;
  bool strong_sep = false;
  // " - " is tested before the single space, so "3 - Intro" is strong with rest "Intro".
  if (after.substr(0, 3) == " - ") {
    sep = 3;
    strong_sep = true;
  } else if (after.substr(0, 2) == ". ") {
    sep = 2;
    strong_sep = true;
  } else if (after[0] == ' ') {
    sep = 1;
  } else {
    return std::nullopt;
  }
  const std::string_view rest = trim_white(after.substr(sep));
  if (rest.empty()) return std::nullopt;

  NumberPrefix out;
  out.rest = std::string(rest);
  for (std::size_t k = digits_start; k < digits_start + digits; ++k) {
    out.number = out.number * 10 + static_cast<std::uint32_t>(name[k] - '0');
  }
  // Strong when the name starts with "#", the number has a leading zero as in "007", or the
  // separator is " - " or ". "; "12 Setup" stays weak.
  out.strong = hash || (digits >= 2 && name[digits_start] == '0') || strong_sep;
  return out;
}

PendingVideo make_pending_video(std::string stem, std::string_view base_name,
                                std::optional<std::filesystem::path> mp4,
                                std::optional<std::filesystem::path> txt,
                                std::optional<std::filesystem::path> srt) {
  PendingVideo p;
  p.stem = std::move(stem);
  p.plain_title = std::string(base_name);
  if (auto prefix = parse_number_prefix(base_name)) {
    p.numbered_title = std::move(prefix->rest);
    p.number = prefix->number;
    p.strength = prefix->strong ? Strength::Strong : Strength::Weak;
  } else {
    p.numbered_title = std::string(base_name);
  }
  p.mp4 = std::move(mp4);
  p.txt = std::move(txt);
  p.srt = std::move(srt);
  return p;
}

bool folder_is_numbered(const std::vector<PendingVideo>& pending) {
  std::size_t weak = 0;
  for (const auto& p : pending) {
    if (p.strength == Strength::Strong) return true;
    if (p.strength == Strength::Weak) ++weak;
  }
  // Any strong name makes the folder numbered; otherwise weak names must be more than half. Two of
  // three gives 4 > 3, true; two of four gives 4 > 4, false; an empty folder is false.
  return weak * 2 > pending.size();
}

Video finish_video(PendingVideo p, bool folder_numbered) {
  Video v;
  v.stem = std::move(p.stem);
  // Without a prefix the numbered title equals the base name and number is empty, so this branch
  // still yields the plain name with no order; only weak names depend on the folder.
  if (p.strength != Strength::Weak || folder_numbered) {
    v.title = std::move(p.numbered_title);
    v.order = p.number;
  } else {
    v.title = std::move(p.plain_title);
  }
  v.mp4 = std::move(p.mp4);
  v.txt = std::move(p.txt);
  v.srt = std::move(p.srt);
  return v;
}

}  // namespace archive
