/*
 * Locates the yt-dlp program and runs it with one fixed set of base options, so every run shares
 * the same encoding, playlist and cookies settings.
 */
#include "download/src/ytdlp.h"

#include <sys/stat.h>

#include "winlayer/src/process.h"

namespace download {

namespace fs = std::filesystem;

namespace {

// A symbolic link counts as its target; a folder does not count.
bool names_regular_file(const fs::path& p) {
  // stat follows links, so a dangling link or a folder fails this test.
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Programs are started by absolute path once located.
fs::path absolute_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  // On failure the path is kept as found instead of failing the lookup.
  return ec ? p : abs;
}

}  // namespace

DownloadResult<Ytdlp> locate_ytdlp(const std::optional<std::string>& configured,
                                   const std::optional<std::string>& cookies) {
  std::optional<fs::path> cookies_path;
  // The cookies file is checked before the program, so a missing cookies file is reported even
  // when yt-dlp is missing too.
  if (cookies) {
    cookies_path = fs::path(*cookies);
    if (!names_regular_file(*cookies_path)) return winlayer::err(CookiesMissing{*cookies_path});
  }
  if (configured) {
    fs::path exe(*configured);
    // A configured path is the only place looked at: when it is not a file, the search below is
    // not tried.
    if (!names_regular_file(exe)) return winlayer::err(NotFound{exe});
    return Ytdlp{exe, cookies_path};
  }

  std::vector<fs::path> candidates;
  // USERPROFILE is read before HOME, and the home candidate comes before every PATH folder.
  auto home = winlayer::environment_variable("USERPROFILE");
  if (!home) home = winlayer::environment_variable("HOME");
  if (home) candidates.push_back(fs::path(*home) / ".local" / "bin" / kYtdlpFileName);
  if (auto search = winlayer::environment_variable("PATH")) {
    for (const auto& folder : winlayer::split_search_path(*search)) {
      // An empty PATH entry gives the bare name, which absolute_or_same resolves against the
      // current directory.
      candidates.push_back(folder.empty() ? fs::path(kYtdlpFileName) : folder / kYtdlpFileName);
    }
  }
  for (const auto& candidate : candidates) {
    if (names_regular_file(candidate)) return Ytdlp{absolute_or_same(candidate), cookies_path};
  }
  // NotFound without a path means the search found nothing, as opposed to a configured path that
  // is missing.
  return winlayer::err(NotFound{});
}

std::vector<std::string> ytdlp_arguments(const Ytdlp& ytdlp, const std::vector<std::string>& arguments) {
  // The base options go before the caller's arguments, so the caller's "--" and address come last.
  std::vector<std::string> args{"--no-plugin-dirs"};
  // With a cookies file yt-dlp's warnings stay: they tell when the cookies went stale.
  if (!ytdlp.cookies) args.push_back("--no-warnings");
  for (const char* a : {"--no-playlist", "--encoding", "utf-8"}) args.push_back(a);
  if (ytdlp.cookies) {
    args.push_back("--cookies");
    args.push_back(ytdlp.cookies->string());
  }
  args.insert(args.end(), arguments.begin(), arguments.end());
  return args;
}

DownloadResult<void> ytdlp_command(const Ytdlp& ytdlp, const std::vector<std::string>& arguments,
                                   const std::atomic<bool>& stop, const LineHandler& on_line) {
  winlayer::ProcessSpec spec;
  spec.program = ytdlp.exe;
  spec.args = ytdlp_arguments(ytdlp, arguments);
  // These make the Python program write UTF-8 whatever the system locale.
  spec.environment = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
  // Standard input is null, so any read by yt-dlp sees end of input. Both outputs are piped for
  // run_ytdlp_to_end to read.
  spec.stdin_mode = winlayer::Stdio::Null;
  spec.stdout_mode = winlayer::Stdio::Pipe;
  spec.stderr_mode = winlayer::Stdio::Pipe;
  auto child = winlayer::spawn_process(spec);
  if (!child.ok()) return winlayer::err(CouldNotStart{IoError::from_code(child.error())});
  return run_ytdlp_to_end(*child, stop, on_line);
}

}  // namespace download
