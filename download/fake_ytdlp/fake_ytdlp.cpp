// A stand-in for yt-dlp in the tests. The scenario file named by QEV_FAKE_SCENARIO says
// what each run does:
//   {"record": "runs.jsonl",            every run appends {"argv": [...], "env": {...}}
//    "runs": [ {"steps": [...], "exit": 0}, ... ]}
// Run n (counted in "<scenario>.count") takes runs[n], or the last one. Steps, in order:
//   {"out": "text"} / {"err": "text"}    a line on stdout / stderr; "newline": false leaves
//                                        the line feed out, "latin1": true writes each
//                                        character U+0000..U+00FF as one byte
//   {"sleep_ms": 50}
//   {"create": "mp4", "size": 10}        the file that the "-o" template names for that
//                                        extension; {"create_name": "x.srt"} beside it
//   {"child": "pid.txt"}                 starts a child that stays in the process group,
//                                        keeps the pipes open, writes its pid and sleeps
//   {"close_stdout": true}
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

using nlohmann::json;

void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string latin1_bytes(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (i + 1 < utf8.size()) {
      out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    }
  }
  return out;
}

std::string output_template(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "-o") return argv[i + 1];
  }
  return {};
}

// What yt-dlp makes of its template: "%(ext)s" is the extension, "%%" one "%".
std::string expand(const std::string& tmpl, const std::string& ext) {
  std::string out;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl.compare(i, 7, "%(ext)s") == 0) {
      out += ext;
      i += 6;
    } else if (tmpl.compare(i, 2, "%%") == 0) {
      out += '%';
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

void create(const std::string& path, std::size_t size) {
  std::ofstream f(path, std::ios::binary);
  std::string chunk(64 * 1024, 'v');
  while (size > 0) {
    std::size_t n = std::min(size, chunk.size());
    f.write(chunk.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* scenario_path = std::getenv("QEV_FAKE_SCENARIO");
  if (!scenario_path) {
    write_all(2, "ERROR: QEV_FAKE_SCENARIO is not set\n");
    return 90;
  }
  json scenario;
  {
    std::ifstream in(scenario_path);
    scenario = json::parse(in);
  }

  int run_number = 0;
  std::string count_path = std::string(scenario_path) + ".count";
  {
    std::ifstream in(count_path);
    in >> run_number;
  }
  std::ofstream(count_path) << run_number + 1;

  if (scenario.contains("record")) {
    json record;
    record["argv"] = json::array();
    for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);
    record["env"] = json::object();
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      record["env"][entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    record["cwd"] = std::filesystem::current_path().string();
    std::ofstream(scenario["record"].get<std::string>(), std::ios::app) << record.dump() << "\n";
  }

  const json& runs = scenario["runs"];
  const json& run = runs.at(std::min<std::size_t>(run_number, runs.size() - 1));
  std::string tmpl = output_template(argc, argv);

  for (const json& step : run.value("steps", json::array())) {
    if (step.contains("out") || step.contains("err")) {
      int fd = step.contains("out") ? 1 : 2;
      std::string text = step.contains("out") ? step["out"] : step["err"];
      if (step.value("latin1", false)) text = latin1_bytes(text);
      if (step.value("newline", true)) text += "\n";
      write_all(fd, text);
    } else if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    } else if (step.contains("create")) {
      create(expand(tmpl, step["create"]), step.value("size", std::size_t{16}));
    } else if (step.contains("create_name")) {
      create(folder_of(expand(tmpl, "x")) + "/" + step["create_name"].get<std::string>(),
             step.value("size", std::size_t{16}));
    } else if (step.contains("child")) {
      pid_t pid = fork();
      if (pid == 0) {
        std::string pid_file = step["child"];
        std::ofstream(pid_file + ".tmp") << getpid() << "\n";
        std::filesystem::rename(pid_file + ".tmp", pid_file);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        _exit(0);
      }
      // The pid file is there before the run goes on.
      for (int i = 0; i < 200 && !std::filesystem::exists(step["child"].get<std::string>()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (step.contains("close_stdout")) {
      ::close(1);
    }
  }
  return run.value("exit", 0);
}
