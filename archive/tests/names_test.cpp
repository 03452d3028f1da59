/*
 * Checks how archive file names are classified. The kind comes from the extension, and a display
 * base name drops ids, language tags, a site prefix and suffix. A match key pairs the files of one
 * video, and a language rank orders subtitles. is_skipped_name is checked against dot names and
 * NAS housekeeping folder names.
 */
#include <gtest/gtest.h>

#include <string>

#include "archive/src/names.h"

namespace archive {
namespace {

// One expected classification: the file name with the base name, match key, kind and language rank
// it should yield.
struct NameCase {
  std::string file;
  std::string base_name;
  std::string match_key;
  FileKind kind;
  int rank;
};

TEST(ClassifyArchiveName, ReadsTitlesKeysAndRanks) {
  const std::string site(kSubtitleSiteSuffix);
  // A bracketed 11-character id is dropped, but a shorter bracket stays, and extension case is
  // ignored. Language tags are removed from subtitles only when recognised. Ranks run 0 for
  // untagged, 1 for en, 5 for zh and 9 for fr, while unknown or malformed tags stay in the name.
  // NoteGPT_ is removed only in that exact case. Match keys are lowercased with spaces and
  // punctuation dropped, yet a name made only of dashes keeps them.
  const NameCase cases[] = {
      {"My Talk.mp4", "My Talk", "mytalk", FileKind::Video, 0},
      {"My Talk.txt", "My Talk", "mytalk", FileKind::Text, 0},
      {"My Talk.srt", "My Talk", "mytalk", FileKind::Subtitle, 0},
      {"My Talk.en.srt", "My Talk", "mytalk", FileKind::Subtitle, 1},
      {"My Talk [abcdefghijk].mp4", "My Talk", "mytalk", FileKind::Video, 0},
      {"My Talk [abc].mp4", "My Talk [abc]", "mytalkabc", FileKind::Video, 0},
      {"Clip [a_b-c123456].TS", "Clip", "clip", FileKind::Video, 0},
      {"Lecture.zh-Hans.srt", "Lecture", "lecture", FileKind::Subtitle, 5},
      {"Lecture.zh-Hans-CN.srt", "Lecture", "lecture", FileKind::Subtitle, 5},
      {"Lecture.fr.srt", "Lecture", "lecture", FileKind::Subtitle, 9},
      {"Lecture.old.srt", "Lecture.old", "lectureold", FileKind::Subtitle, 0},
      {"Lecture.en-419.srt", "Lecture.en-419", "lectureen419", FileKind::Subtitle, 0},
      {"Lecture.en-.srt", "Lecture.en-", "lectureen", FileKind::Subtitle, 0},
      {"Lecture.en-US-x-y.srt", "Lecture.en-US-x-y", "lectureenusxy", FileKind::Subtitle, 0},
      {"Lecture.EN.srt", "Lecture", "lecture", FileKind::Subtitle, 1},
      {"Talk.en.mp4", "Talk.en", "talken", FileKind::Video, 0},
      {"NoteGPT_Lecture.txt", "Lecture", "lecture", FileKind::Text, 2},
      {"notegpt_Lecture.txt", "notegpt_Lecture", "notegptlecture", FileKind::Text, 0},
      {"[English] Lecture" + site + ".srt", "Lecture", "lecture", FileKind::Subtitle, 2},
      {"[Chinese] Lecture" + site + ".srt", "Lecture", "lecture", FileKind::Subtitle, 6},
      {"[\xE4\xB8\xAD\xE6\x96\x87] Lecture" + site + ".srt", "Lecture", "lecture", FileKind::Subtitle, 6},
      {"[English (auto-generated)] Lecture" + site + ".srt", "Lecture", "lecture", FileKind::Subtitle, 2},
      {"[French] Lecture" + site + ".srt", "Lecture", "lecture", FileKind::Subtitle, 10},
      {"Lecture" + site + ".srt", "Lecture", "lecture", FileKind::Subtitle, 2},
      {"[English]Lecture" + site + ".srt", "[English]Lecture", "englishlecture", FileKind::Subtitle, 2},
      {"---.mp4", "---", "---", FileKind::Video, 0},
      {"  Spaced  .txt", "Spaced", "spaced", FileKind::Text, 0},
      {"Caf\xC3\xA9 Talk.mp4", "Caf\xC3\xA9 Talk", "caf\xC3\xA9talk", FileKind::Video, 0},
      {"CAF\xC3\x89 TALK.mp4", "CAF\xC3\x89 TALK", "caf\xC3\xA9talk", FileKind::Video, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Only the file name matters here; the parent folders stay fixed.
    const auto got = classify_archive_name(std::filesystem::path("/a/b") / c.file);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->base_name, c.base_name);
    EXPECT_EQ(got->match_key, c.match_key);
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->language_rank, c.rank);
  }
}

TEST(ClassifyArchiveName, StemIsTheNameWithoutItsLastExtension) {
  // stem drops only the last extension, keeping any language tag and the original case.
  EXPECT_EQ(classify_archive_name("/x/My Talk.en.srt")->stem, "My Talk.en");
  EXPECT_EQ(classify_archive_name("/x/01 - A.MP4")->stem, "01 - A");
}

TEST(ClassifyArchiveName, RefusesFilesThatAreNotArchiveFiles) {
  // Refused: an unknown extension, no extension, an empty stem, a dots-only name, and a name whose
  // last extension is .part.
  for (const char* name : {"Notes.pdf", "archive.tar", "README", ".srt", "a.", "..", "x.mp4.part"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(classify_archive_name(std::filesystem::path("/x") / name).has_value());
  }
}

TEST(IsSkippedName, HidesDotNamesAndNasHousekeeping) {
  // Dot names and these housekeeping names are skipped; @RECYCLE shows that the match ignores
  // case.
  for (const char* name : {".hidden", ".", "@eaDir", "#Recycle", "@__thumb", "#snapshot",
                           "@Recently-Snapshot", "@RECYCLE"}) {
    EXPECT_TRUE(is_skipped_name(name)) << name;
  }
  // The same words without their leading sign are kept, as are a longer variant and the empty
  // name, so matching is by whole name.
  for (const char* name : {"eaDir", "Recycle", "@eadir2", "a.b", "Talks", ""}) {
    EXPECT_FALSE(is_skipped_name(name)) << name;
  }
}

}  // namespace
}  // namespace archive
