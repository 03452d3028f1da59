/*
 * Writes a synthetic video archive for the benchmarks, with the same output for the same seed.
 * Channels are spread over four category folders, and each video gets an empty .mp4, a .txt with a
 * link, a description line and two chapter lines, and an .en.srt of 400 to 479 cues. Words come
 * from one vocabulary shared with the query generator, so queries match words that really occur.
 * Choices lean towards the common words at the start of that vocabulary.
 */
#include "bench/archive/generate.h"

#include <cmath>
#include <cstdio>
#include <fstream>

namespace archive_bench {

namespace fs = std::filesystem;

namespace {

// A deterministic 64-bit generator. next() advances the state by a fixed step and mixes it with
// shifts and multiplies, so equal seeds give equal sequences.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Takes next() modulo n. n must not be 0.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Uses the top 53 bits of next() to give a fraction in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }

 private:
  std::uint64_t s_;
};

// The 103 common words that fill the first vocabulary slots. Low indexes are therefore the most
// frequent words in generated speech.
const char* const kCommon[] = {
    "the", "and", "to", "of", "a", "in", "is", "that", "it", "you", "we", "this", "for", "on", "with",
    "so", "what", "are", "be", "can", "have", "just", "like", "do", "not", "they", "know", "about",
    "going", "was", "there", "one", "right", "if", "really", "at", "but", "all", "from", "get",
    "think", "here", "now", "how", "out", "or", "when", "people", "time", "very", "want", "see",
    "make", "because", "little", "then", "more", "some", "up", "look", "way", "actually", "thing",
    "work", "good", "first", "well", "also", "say", "take", "need", "two", "where", "data", "model",
    "system", "music", "history", "energy", "market", "city", "water", "light", "story", "science",
    "design", "learning", "network", "engine", "garden", "recipe", "travel", "mountain", "river",
    "camera", "battery", "planet", "language", "theory", "question", "answer", "problem", "result"};

// Rarer synthetic words made of syllables, so that queries hit every frequency.
std::vector<std::string> make_vocabulary() {
  // A fixed seed of 42 makes the vocabulary identical in every run. It is filled to 4000 words of
  // 2 to 4 syllables each, and duplicates are possible.
  static const char* const kSyl[] = {"ka", "lo", "mi", "ren", "tor", "vel", "sa", "qui", "dra", "po",
                                     "nex", "ul", "fen", "gri", "zo", "bar", "tek", "shi", "mon", "ia"};
  std::vector<std::string> words(std::begin(kCommon), std::end(kCommon));
  Rng rng(42);
  while (words.size() < 4000) {
    std::string w;
    const std::size_t n = 2 + rng.below(3);
    for (std::size_t k = 0; k < n; ++k) w += kSyl[rng.below(20)];
    words.push_back(w);
  }
  // Three non-ASCII words sit at indexes 4000 to 4002, where the last query kind picks them.
  words.push_back("caf\xC3\xA9");
  words.push_back("na\xC3\xAFve");
  words.push_back("\xC3\xA9t\xC3\xA9");
  return words;
}

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> v = make_vocabulary();
  return v;
}

// Skewed towards the common words, like speech.
const std::string& word(Rng& rng) {
  // Cubing a uniform fraction pushes the index towards 0. For u = 0.5 the index is 0.125 × 4002,
  // about 500. Because u < 1, the index stays inside the vector.
  const auto& v = vocabulary();
  const double u = rng.unit();
  return v[static_cast<std::size_t>(std::pow(u, 3.0) * static_cast<double>(v.size() - 1))];
}

std::string line(Rng& rng) {
  std::string out;
  // Lines have 4 to 9 words. An ASCII lower-case first letter is capitalised, and about one line
  // in four ends with a full stop or comma.
  const std::size_t n = 4 + rng.below(6);
  for (std::size_t k = 0; k < n; ++k) {
    if (k) out.push_back(' ');
    std::string w = word(rng);
    if (k == 0 && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    out += w;
  }
  if (rng.below(4) == 0) out.push_back(rng.below(2) ? '.' : ',');
  return out;
}

void clock(std::string& out, std::uint64_t ms) {
  // Formats an SRT time as HH:MM:SS,mmm; for example, 3723004 ms gives 01:02:03,004.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu,%03llu", static_cast<unsigned long long>(ms / 3600000),
                static_cast<unsigned long long>(ms / 60000 % 60), static_cast<unsigned long long>(ms / 1000 % 60),
                static_cast<unsigned long long>(ms % 1000));
  out += buf;
}

std::string srt_file(Rng& rng, std::size_t cues) {
  std::string out;
  std::uint64_t t = 0;
  std::string previous;
  // Cue numbers start at 1 and lines end with CRLF. A cue lasts 2000 to 3499 ms, and the next one
  // starts 2000 to 4499 ms later, so cues can overlap.
  for (std::size_t c = 1; c <= cues; ++c) {
    out += std::to_string(c);
    out += "\r\n";
    clock(out, t);
    out += " --> ";
    clock(out, t + 2000 + rng.below(1500));
    out += "\r\n";
    // Auto-generated captions often repeat the last line of the cue before.
    if (!previous.empty() && rng.below(5) == 0) {
      out += previous;
      out += "\r\n";
    }
    std::string l = line(rng);
    // About one line in ten is wrapped in italic tags. The tags stay in previous, so a repeated
    // line repeats them too.
    if (rng.below(10) == 0) l = "<i>" + l + "</i>";
    out += l;
    out += "\r\n\r\n";
    previous = l;
    t += 2000 + rng.below(2500);
  }
  return out;
}

void write(const fs::path& p, const std::string& content) {
  // Binary mode keeps the CRLF line ends unchanged.
  std::ofstream(p, std::ios::binary) << content;
}

std::string title(Rng& rng) {
  std::string out;
  const std::size_t n = 2 + rng.below(5);
  for (std::size_t k = 0; k < n; ++k) {
    if (k) out.push_back(' ');
    std::string w = word(rng);
    if (w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    out += w;
  }
  return out;
}

std::string video_id(Rng& rng) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string id;
  // Eleven characters, each drawn from the 64-character set.
  for (int k = 0; k < 11; ++k) id.push_back(kChars[rng.below(64)]);
  return id;
}

}  // namespace

GeneratedArchive generate_archive(const fs::path& root, std::size_t videos, std::uint64_t seed) {
  Rng rng(seed);
  GeneratedArchive out;
  out.root = root;
  const std::size_t categories = 4;
  // Rounds the channel count up. For example, 1000 videos at 50 per channel give 20 channels, and
  // 10000 at 100 give 100 channels; the last channel may be short because of the made < videos
  // check.
  const std::size_t per_channel = videos >= 5000 ? 100 : 50;
  const std::size_t channels = (videos + per_channel - 1) / per_channel;
  std::size_t made = 0;
  for (std::size_t ch = 0; ch < channels; ++ch) {
    const fs::path channel =
        root / ("Category " + std::to_string(ch % categories)) / ("Channel " + std::to_string(ch) + " " + title(rng));
    fs::create_directories(channel);
    // Every third channel prefixes its video names with a three-digit number and " - ".
    const bool numbered = ch % 3 == 0;
    for (std::size_t v = 0; v < per_channel && made < videos; ++v, ++made) {
      fs::path folder = channel;
      // In each run of ten videos, numbers 7 and 8 go into Shorts and 9 into Live/2023; the rest
      // stay in the channel folder.
      if (v % 10 >= 7) {
        folder /= (v % 10 == 9 ? "Live/2023" : "Shorts");
        fs::create_directories(folder);
      }
      char num[8];
      std::snprintf(num, sizeof num, "%03zu", v + 1);
      const std::string stem = (numbered ? std::string(num) + " - " : std::string()) + title(rng) + " [" + video_id(rng) + "]";
      write(folder / (stem + ".mp4"), "");
      // The link ends with the running video count, so links are distinct across the whole
      // archive.
      write(folder / (stem + ".txt"), "https://videos.example/watch?v=" + std::to_string(made) +
                                          "\r\n\r\n" + line(rng) + "\r\n0:00 Intro\r\n1:30 " + title(rng) + "\r\n");
      const std::string srt = srt_file(rng, 400 + rng.below(80));
      const fs::path srt_path = folder / (stem + ".en.srt");
      write(srt_path, srt);
      out.srt_bytes += srt.size();
      out.srt_files.push_back(srt_path);
    }
  }
  out.videos = made;
  return out;
}

// Query kinds rotate over five: a common word, a rare synthetic word, a two-word phrase, three
// terms of mixed frequency, and one of the three non-ASCII words at the end of the vocabulary.
std::vector<std::vector<std::string>> generate_queries(std::size_t count, std::uint64_t seed) {
  Rng rng(seed);
  const auto& v = vocabulary();
  std::vector<std::vector<std::string>> out;
  for (std::size_t k = 0; k < count; ++k) {
    switch (k % 5) {
      case 0: out.push_back({v[50 + rng.below(60)]}); break;                                  // common word
      case 1: out.push_back({v[200 + rng.below(3800)]}); break;                               // rare word
      case 2: out.push_back({v[50 + rng.below(60)] + " " + v[rng.below(50)]}); break;         // phrase
      case 3: out.push_back({v[rng.below(110)], v[200 + rng.below(3800)], v[50 + rng.below(60)]}); break;
      default: out.push_back({v[v.size() - 1 - rng.below(3)]}); break;                          // non-ASCII
    }
  }
  return out;
}

}  // namespace archive_bench
