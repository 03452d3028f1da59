// The application's result records and their script forms: every property in a fixed
// order, absent values as null, lists as arrays made in one host call. Also the one clock
// label of the application and the subtitle cues of a video.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/src/catalogue.h"
#include "archive/src/hits.h"
#include "archive/src/video_text.h"
#include "qev-core/src/element/host_module.h"
#include "winlayer/src/result.h"

namespace app {

namespace el = qev_core::element;
using el::ScriptValue;
using el::ScriptValueHost;
using el::ValueResult;

// mm:ss below one hour, else h:mm:ss; the milliseconds are cut off.
std::string format_clock_label(std::uint64_t ms);

struct SubtitleCue {
  std::string time;
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

struct Chapter {
  std::string time;
  std::string title;
  std::uint64_t start_ms = 0;
};

struct ArchiveOpened {
  std::string root;
  std::uint32_t videos = 0;
  std::string source;  // "cache" or "scan"
  std::vector<std::string> warnings;
};

struct SearchIndexState {
  std::uint32_t videos = 0;
  std::string source;
  std::vector<std::string> warnings;
};

struct SearchProgress {
  std::uint32_t done = 0;
  std::uint32_t total = 0;
};

using SearchHit = archive::SearchResult;

struct SpeechProgress {
  std::string stage;
  std::uint32_t percent = 0;
};

struct VideoDetails {
  std::string title;
  std::optional<std::uint32_t> order;
  std::optional<std::string> url;
  std::string description;
  std::vector<Chapter> chapters;
  std::optional<std::string> video;
  std::optional<std::string> txt;
  std::optional<std::string> srt;
  std::optional<std::string> note;
};

struct NavEntry {
  std::string key;
  std::string label;
  std::uint32_t depth = 0;
  std::uint32_t count = 0;
  std::optional<std::uint64_t> newest;
  bool operator==(const NavEntry&) const = default;
};

struct VideoEntry {
  std::uint32_t index = 0;
  std::optional<std::uint32_t> order;
  std::string title;
  std::optional<std::string> playlist;
  bool has_video = false;
  bool has_txt = false;
  bool has_srt = false;
  std::optional<std::uint64_t> added;
};

// The cues of the video's subtitle file; none without one; the reader's failure as the
// message "Cannot read the subtitles: …".
winlayer::Result<std::vector<SubtitleCue>, std::string> cues_of_video(const archive::Video& video);
std::vector<Chapter> chapter_entries(std::vector<archive::Chapter> chapters);

template <class T>
using Encoder = std::function<ValueResult(T, ScriptValueHost&)>;

// Every element is made first, then one array of them; a failing element releases the
// ones made so far.
template <class T, class F>
ValueResult list_to_script_array(std::vector<T> list, F&& encode, ScriptValueHost& host) {
  std::vector<ScriptValue> made;
  made.reserve(list.size());
  for (auto& item : list) {
    auto v = encode(std::move(item), host);
    if (!v) return winlayer::err(std::move(v.error()));
    made.push_back(std::move(v.value()));
  }
  return host.array_from_values(std::move(made));
}

// The script value of one field: strings, numbers, booleans, string lists, chapter
// lists; an absent optional becomes null.
ValueResult make(ScriptValueHost& host, std::string v);
ValueResult make(ScriptValueHost& host, std::uint32_t v);
ValueResult make(ScriptValueHost& host, std::uint64_t v);
ValueResult make(ScriptValueHost& host, bool v);
ValueResult make(ScriptValueHost& host, std::vector<std::string> v);
ValueResult make(ScriptValueHost& host, std::vector<Chapter> v);
template <class T>
ValueResult make(ScriptValueHost& host, std::optional<T> v) {
  if (!v) return host.make_null();
  return make(host, std::move(*v));
}

// Sets properties in call order; the first failure releases the object and is kept, and
// no later property is attempted.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(ScriptValueHost& host) : host_(host), object_(host.new_object()) {}
  template <class V>
  ObjectBuilder& set(const char* name, V value) {
    if (!object_) return *this;
    auto v = make(host_, std::move(value));
    if (!v) {
      object_ = winlayer::err(std::move(v.error()));
      return *this;
    }
    if (auto r = host_.set_property(object_.value(), name, std::move(v.value())); !r)
      object_ = winlayer::err(std::move(r.error()));
    return *this;
  }
  ValueResult finish() { return std::move(object_); }

 private:
  ScriptValueHost& host_;
  ValueResult object_;
};

ValueResult encode_string(std::string s, ScriptValueHost& host);
ValueResult encode_strings(std::vector<std::string> list, ScriptValueHost& host);
ValueResult encode_archive_opened(ArchiveOpened r, ScriptValueHost& host);
ValueResult encode_optional_archive_opened(std::optional<ArchiveOpened> r, ScriptValueHost& host);
ValueResult encode_search_index_state(SearchIndexState r, ScriptValueHost& host);
ValueResult encode_search_progress(SearchProgress r, ScriptValueHost& host);
ValueResult encode_search_hit(SearchHit r, ScriptValueHost& host);
ValueResult encode_chapter(Chapter r, ScriptValueHost& host);
ValueResult encode_speech_progress(SpeechProgress r, ScriptValueHost& host);
ValueResult encode_video_details(VideoDetails r, ScriptValueHost& host);
ValueResult cue_to_script(SubtitleCue r, ScriptValueHost& host);
ValueResult encode_nav_entry(NavEntry r, ScriptValueHost& host);
ValueResult encode_video_entry(VideoEntry r, ScriptValueHost& host);

// The `terms` argument: an array of strings; "[i]: …" names a refused element.
winlayer::Result<std::vector<std::string>, std::string> strings_from_script_array(const ScriptValue& v);

}  // namespace app
