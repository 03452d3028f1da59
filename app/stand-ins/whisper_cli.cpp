// Stands in for whisper-cli in tests. It accepts exactly the command line the speech job
// sends (-m MODEL -f WAV -l auto -osrt -of BASE -pp), checks that the WAV file is 16 kHz
// mono 16-bit PCM, and then follows the model file, which the test writes as a script:
//
//   err TEXT      writes TEXT and a line feed to standard error
//   raw TEXT      writes TEXT to standard error as it is ("\r" becomes a carriage return)
//   sleep MS      waits
//   close         closes standard error
//   exit N        ends at once with code N, writing no SRT file
//   ---           everything after this line is written as BASE.srt, byte for byte
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

int fail(int code, const std::string& why) {
  std::fprintf(stderr, "whisper-cli: %s\n", why.c_str());
  return code;
}

std::string read_file(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
std::uint16_t le16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    (static_cast<unsigned char>(s[at + 1]) << 8));
}

// True when the file is RIFF/WAVE with a PCM "fmt " chunk of one channel at 16,000 Hz,
// 16 bits per sample, and a non-empty "data" chunk.
bool is_speech_wav(const std::string& w) {
  if (w.size() < 12 || w.compare(0, 4, "RIFF") != 0 || w.compare(8, 4, "WAVE") != 0) return false;
  bool format_ok = false, has_data = false;
  for (std::size_t at = 12; at + 8 <= w.size();) {
    const std::string id = w.substr(at, 4);
    const std::uint32_t size = le32(w, at + 4);
    if (id == "fmt " && at + 8 + 16 <= w.size()) {
      format_ok = le16(w, at + 8) == 1 && le16(w, at + 10) == 1 && le32(w, at + 12) == 16000 &&
                  le16(w, at + 22) == 16;
    } else if (id == "data") {
      has_data = size > 0;
    }
    at += 8 + size + (size & 1);
  }
  return format_ok && has_data;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() != 10 || a[0] != "-m" || a[2] != "-f" || a[4] != "-l" || a[5] != "auto" ||
      a[6] != "-osrt" || a[7] != "-of" || a[9] != "-pp")
    return fail(2, "unexpected arguments");
  bool ok = false;
  const std::string script = read_file(a[1], ok);
  if (!ok) return fail(2, "cannot read the model " + a[1]);
  const std::string wav = read_file(a[3], ok);
  if (!ok || !is_speech_wav(wav)) return fail(3, "not a 16 kHz mono WAV file: " + a[3]);

  std::string srt;
  std::istringstream lines(script);
  for (std::string line; std::getline(lines, line);) {
    if (line == "---") {
      const auto at = script.starts_with("---\n") ? 0 : script.find("\n---\n") + 1;
      srt = script.substr(at + 4);
      break;
    }
    const auto space = line.find(' ');
    const std::string cmd = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (cmd == "err") {
      std::fprintf(stderr, "%s\n", arg.c_str());
    } else if (cmd == "raw") {
      std::string out;
      for (std::size_t i = 0; i < arg.size(); ++i) {
        if (arg.compare(i, 2, "\\r") == 0) {
          out += '\r';
          ++i;
        } else {
          out += arg[i];
        }
      }
      std::fputs(out.c_str(), stderr);
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (cmd == "close") {
      std::fflush(stderr);
      ::close(2);
    } else if (cmd == "exit") {
      std::fflush(stderr);
      return std::stoi(arg);
    }
    std::fflush(stderr);
  }
  std::ofstream out(a[8] + ".srt", std::ios::binary);
  out << srt;
  return out ? 0 : 1;
}
