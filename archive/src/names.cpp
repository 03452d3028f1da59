/*
 * Reads what an archive file name says without touching the disk. classify_archive_name picks the
 * kind from the extension, then peels layers off the stem from the outside in. First comes a
 * dotted language tag (text and subtitle files only). Then a transcript prefix, or a site suffix
 * with an optional bracketed language word. Last comes a trailing bracketed 11-character video id.
 * What is left, trimmed, is the base name and yields the match key, while the tag, origin and
 * language found on the way add up to the language rank.
 */
#include "archive/src/names.h"

#include <algorithm>

#include "archive/src/text.h"

namespace archive {

namespace {

enum class Language { None, English, Chinese, Other };

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only the first two letters count, so listed codes such as "ja" or "ko" are all Other.
Language language_of_code(std::string_view code) {
  if (code.substr(0, 2) == "en") return Language::English;
  if (code.substr(0, 2) == "zh") return Language::Chinese;
  return Language::Other;
}

// A dotted tag such as "en", "en-US", "zh-Hans-CN": a known code, then at most two parts
// of 2 to 4 ASCII letters.
bool is_language_tag(std::string_view tag, std::string& code) {
  // parts includes the code itself, so the limit allows the code and two more; "en-US-Latn-CN"
  // fails at its fourth part. A trailing or doubled dash gives an empty part, which fails the size
  // test.
  std::size_t parts = 0;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t dash = tag.find('-', pos);
    const std::string_view part = tag.substr(pos, dash == std::string_view::npos ? dash : dash - pos);
    if (parts == 0) {
      code = ascii_lower(part);
      if (std::find(std::begin(kLanguageCodes), std::end(kLanguageCodes), code) ==
          std::end(kLanguageCodes)) {
        return false;
      }
    } else {
      if (part.size() < 2 || part.size() > 4) return false;
      if (!std::all_of(part.begin(), part.end(), is_ascii_letter)) return false;
    }
    ++parts;
    if (parts > 3) return false;
    if (dash == std::string_view::npos) return true;
    pos = dash + 1;
  }
}

bool is_video_id_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Characters that is_alphanumeric rejects are dropped, with each kept character copied as the
// bytes next_char stepped over. Bases that differ only in such characters and in case therefore
// share a key. A base with no kept character is its own key, not lowered.
std::string make_match_key(std::string_view base) {
  std::string letters;
  std::size_t i = 0;
  while (i < base.size()) {
    const std::size_t start = i;
    if (is_alphanumeric(next_char(base, i))) letters.append(base.substr(start, i - start));
  }
  if (letters.empty()) return std::string(base);
  return to_lower(letters);
}

}  // namespace

bool split_extension(std::string_view name, std::string_view& stem, std::string_view& ext) {
  if (name.empty() || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  // A leading dot alone, as in ".srt", means a hidden name with no extension; "a." still splits,
  // with an empty extension that no kind accepts.
  if (dot == std::string_view::npos || dot == 0) return false;
  stem = name.substr(0, dot);
  ext = name.substr(dot + 1);
  return true;
}

std::optional<ArchiveName> classify_archive_name(const std::filesystem::path& path) {
  const std::string name = file_name_text(path);
  std::string_view stem_view, ext_view;
  if (!split_extension(name, stem_view, ext_view)) return std::nullopt;
  const std::string ext = to_lower(ext_view);
  ArchiveName out;
  if (ext == "ts" || ext == "mp4") {
    out.kind = FileKind::Video;
  } else if (ext == "txt") {
    out.kind = FileKind::Text;
  } else if (ext == "srt") {
    out.kind = FileKind::Subtitle;
  } else {
    return std::nullopt;
  }
  out.stem = std::string(stem_view);

  std::string_view base = stem_view;
  Language language = Language::None;
  int source = 0;
  int tag = 0;
  // Video stems are never checked for a tag, so a video named "talk.en.mp4" keeps ".en" in its
  // base.
  if (out.kind != FileKind::Video) {
    const std::size_t dot = stem_view.rfind('.');
    std::string code;
    if (dot != std::string_view::npos && is_language_tag(stem_view.substr(dot + 1), code)) {
      base = stem_view.substr(0, dot);
      language = language_of_code(code);
      tag = 1;
    }
  }

  if (base.size() >= kTranscriptPrefix.size() && base.substr(0, kTranscriptPrefix.size()) == kTranscriptPrefix) {
    base.remove_prefix(kTranscriptPrefix.size());
    source = 2;
  } else if (base.size() >= kSubtitleSiteSuffix.size() &&
             base.substr(base.size() - kSubtitleSiteSuffix.size()) == kSubtitleSiteSuffix) {
    base.remove_suffix(kSubtitleSiteSuffix.size());
    source = 2;
    // The bracket word overrides any language taken from a dotted tag, while tag stays 1.
    if (!base.empty() && base.front() == '[') {
      const std::size_t close = base.find("] ", 1);
      if (close != std::string_view::npos) {
        const std::string word = ascii_lower(base.substr(1, close - 1));
        if (word.rfind("english", 0) == 0) {
          language = Language::English;
        } else if (word.rfind("chinese", 0) == 0 || word.find("\xE4\xB8\xAD") != std::string::npos) {
          language = Language::Chinese;
        } else {
          language = Language::Other;
        }
        base = base.substr(close + 2);
      }
    }
  }

  if (!base.empty() && base.back() == ']') {
    // Searches back for the last " [" before the closing bracket. The id is removed only when
    // exactly 11 letters, digits, '-' or '_' lie between, so "Talk [part 2]" keeps its bracket.
    const std::size_t open = base.rfind(" [", base.size() - 1);
    if (open != std::string_view::npos) {
      const std::string_view id = base.substr(open + 2, base.size() - 1 - (open + 2));
      if (id.size() == 11 && std::all_of(id.begin(), id.end(), is_video_id_char)) {
        base = base.substr(0, open);
      }
    }
  }

  out.base_name = std::string(trim_white(base));
  out.match_key = make_match_key(out.base_name);
  int lang_part = 0;
  switch (language) {
    case Language::None: case Language::English: lang_part = 0; break;
    case Language::Chinese: lang_part = 4; break;
    case Language::Other: lang_part = 8; break;
  }
  // Example: "talk.zh.srt" has Chinese 4, no origin and tag 1, so its rank is 5. A site file with
  // an "[English] " word and no tag gets 0 + 2 + 0 = 2. Ranks run from 0 to 11.
  out.language_rank = static_cast<std::uint8_t>(lang_part + source + tag);
  return out;
}

bool is_skipped_name(std::string_view name) {
  if (!name.empty() && name.front() == '.') return true;
  static constexpr std::string_view kHousekeeping[] = {
      "@eadir", "@recycle", "@__thumb", "#recycle", "#snapshot", "@recently-snapshot"};
  const std::string lower = to_lower(name);
  return std::find(std::begin(kHousekeeping), std::end(kHousekeeping), lower) !=
         std::end(kHousekeeping);
}

}  // namespace archive
