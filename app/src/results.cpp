/*
 * Turns the application's records into script values through a host. Each encoder builds one
 * object with ObjectBuilder, setting properties in a fixed order, and nested lists go through
 * list_to_script_array with a per-element encoder. The make overloads pick the host call for each
 * field type, so an encoder only names properties and values. Subtitle cues and chapters are first
 * converted to records carrying a clock label, and strings_from_script_array reads a script array
 * back into strings.
 */
#include "app/src/results.h"

#include "archive/src/srt.h"

namespace app {

using winlayer::err;

std::string format_clock_label(std::uint64_t ms) { return archive::clock_text(ms); }

// A video without a subtitle file yields an empty list, not an error.
winlayer::Result<std::vector<SubtitleCue>, std::string> cues_of_video(const archive::Video& video) {
  if (!video.srt) return std::vector<SubtitleCue>{};
  auto entries = archive::read_srt(*video.srt);
  if (!entries) return err("Cannot read the subtitles: " + entries.error());
  std::vector<SubtitleCue> cues;
  cues.reserve(entries.value().size());
  // Each cue gets its clock label from its start time, and its text is moved out of the reader's
  // entries.
  for (auto& e : entries.value())
    cues.push_back({format_clock_label(e.start_ms), std::move(e.text), e.start_ms, e.end_ms});
  return cues;
}

std::vector<Chapter> chapter_entries(std::vector<archive::Chapter> chapters) {
  std::vector<Chapter> out;
  out.reserve(chapters.size());
  // Example: a chapter at 3723000 ms gets the label 1:02:03 and keeps 3723000 as startMs.
  for (auto& c : chapters) out.push_back({format_clock_label(c.start_ms), std::move(c.title), c.start_ms});
  return out;
}

ValueResult make(ScriptValueHost& host, std::string v) { return host.make_string(v); }
// Numbers go through the element layer's conversion helpers rather than a host method.
ValueResult make(ScriptValueHost& host, std::uint32_t v) { return el::script_value_from_u32(host, v); }
ValueResult make(ScriptValueHost& host, std::uint64_t v) { return el::script_value_from_u64(host, v); }
ValueResult make(ScriptValueHost& host, bool v) { return host.make_bool(v); }
ValueResult make(ScriptValueHost& host, std::vector<std::string> v) { return encode_strings(std::move(v), host); }
ValueResult make(ScriptValueHost& host, std::vector<Chapter> v) {
  return list_to_script_array(std::move(v), encode_chapter, host);
}

ValueResult encode_string(std::string s, ScriptValueHost& host) { return host.make_string(s); }

ValueResult encode_strings(std::vector<std::string> list, ScriptValueHost& host) {
  return list_to_script_array(std::move(list), encode_string, host);
}

ValueResult encode_archive_opened(ArchiveOpened r, ScriptValueHost& host) {
  return ObjectBuilder(host)
      .set("root", std::move(r.root))
      .set("videos", r.videos)
      .set("source", std::move(r.source))
      .set("warnings", std::move(r.warnings))
      .finish();
}

ValueResult encode_optional_archive_opened(std::optional<ArchiveOpened> r, ScriptValueHost& host) {
  // None, as from refresh_archive when nothing was replaced, becomes script null rather than an
  // empty object.
  if (!r) return host.make_null();
  return encode_archive_opened(std::move(*r), host);
}

ValueResult encode_search_index_state(SearchIndexState r, ScriptValueHost& host) {
  return ObjectBuilder(host)
      .set("videos", r.videos)
      .set("source", std::move(r.source))
      .set("warnings", std::move(r.warnings))
      .finish();
}

ValueResult encode_search_progress(SearchProgress r, ScriptValueHost& host) {
  return ObjectBuilder(host).set("done", r.done).set("total", r.total).finish();
}

ValueResult encode_search_hit(SearchHit r, ScriptValueHost& host) {
  return ObjectBuilder(host)
      .set("key", std::move(r.key))
      .set("index", r.index)
      .set("title", std::move(r.title))
      .set("channel", std::move(r.channel))
      .set("playlist", std::move(r.playlist))
      .set("startMs", r.start_ms)
      .set("time", std::move(r.time))
      .set("text", std::move(r.text))
      .finish();
}

ValueResult encode_chapter(Chapter r, ScriptValueHost& host) {
  return ObjectBuilder(host)
      .set("startMs", r.start_ms)
      .set("time", std::move(r.time))
      .set("title", std::move(r.title))
      .finish();
}

ValueResult encode_speech_progress(SpeechProgress r, ScriptValueHost& host) {
  return ObjectBuilder(host).set("stage", std::move(r.stage)).set("percent", r.percent).finish();
}

ValueResult encode_video_details(VideoDetails r, ScriptValueHost& host) {
  ObjectBuilder b(host);
  b.set("title", std::move(r.title))
      .set("order", r.order)
      .set("url", std::move(r.url))
      .set("description", std::move(r.description))
      .set("chapters", std::move(r.chapters));
  // The four file paths are set after the chapters, in the order video, txt, srt, note. An absent
  // one becomes null through make's optional overload.
  std::pair<const char*, std::optional<std::string>*> paths[] = {
      {"video", &r.video}, {"txt", &r.txt}, {"srt", &r.srt}, {"note", &r.note}};
  for (auto& [name, value] : paths) b.set(name, std::move(*value));
  return b.finish();
}

ValueResult cue_to_script(SubtitleCue r, ScriptValueHost& host) {
  return ObjectBuilder(host)
      .set("startMs", r.start_ms)
      .set("endMs", r.end_ms)
      .set("time", std::move(r.time))
      .set("text", std::move(r.text))
      .finish();
}

ValueResult encode_nav_entry(NavEntry r, ScriptValueHost& host) {
  return ObjectBuilder(host)
      .set("key", std::move(r.key))
      .set("label", std::move(r.label))
      .set("depth", r.depth)
      .set("count", r.count)
      .set("newest", r.newest)
      .finish();
}

ValueResult encode_video_entry(VideoEntry r, ScriptValueHost& host) {
  return ObjectBuilder(host)
      .set("index", r.index)
      .set("order", r.order)
      .set("title", std::move(r.title))
      .set("playlist", std::move(r.playlist))
      .set("hasVideo", r.has_video)
      .set("hasTxt", r.has_txt)
      .set("hasSrt", r.has_srt)
      .set("added", r.added)
      .finish();
}

winlayer::Result<std::vector<std::string>, std::string> strings_from_script_array(const ScriptValue& v) {
  // A value with no host cannot be read at all and is refused as not an array.
  if (!v.host()) return err(el::script_value_type_error(v, "an array"));
  auto& host = *v.host();
  auto len = host.array_len(v);
  // A failing length call passes its own error through; a length of none means the value is not an
  // array.
  if (!len) return err(std::move(len.error()));
  if (!len.value()) return err(el::script_value_type_error(v, "an array"));
  std::uint32_t n = *len.value();
  std::vector<std::string> out;
  // The reservation is capped at 1024, so a huge reported length is not allocated up front; the
  // vector still grows to n.
  out.reserve(std::min<std::uint32_t>(n, 1024));
  for (std::uint32_t i = 0; i < n; ++i) {
    auto item = host.get_index(v, i);
    if (!item) return err(std::move(item.error()));
    auto s = el::script_value_to_string(item.value());
    // Example: a non-string third element fails with "[2]: " followed by the conversion's message,
    // and no partial list is returned.
    if (!s) return err("[" + std::to_string(i) + "]: " + s.error());
    out.push_back(std::move(s.value()));
  }
  return out;
}

}  // namespace app
