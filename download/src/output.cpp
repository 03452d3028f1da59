#include "download/src/output.h"

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "download/src/text.h"

namespace download {

using namespace std::chrono_literals;

std::string output_line_text(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  std::string line = lossy_utf8(raw);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void read_output_lines(winlayer::Fd pipe, winlayer::Sender<std::string> lines) {
  winlayer::LineReader reader(std::move(pipe), 8192);
  std::string raw;
  // A read error ends the stream like its end does.
  while (reader.read_line(raw) == winlayer::LineReader::Status::Data) {
    if (lines.send(output_line_text(raw))) break;
  }
  reader.close();
}

std::string read_error_tail(winlayer::Fd pipe) {
  auto [bytes, error] = winlayer::read_to_end(pipe.get());
  (void)error;  // what was read before a failure still counts
  pipe.close();
  std::string_view tail = bytes;
  if (tail.size() > kErrorTailBytes) tail.remove_prefix(tail.size() - kErrorTailBytes);
  return lossy_utf8(tail);
}

namespace {

IoError thread_start_error(const std::system_error& e) {
  return e.code().category() == std::system_category() ? IoError::from_code(e.code().value())
                                                        : IoError::described(e.what());
}

// "taskkill /PID n /T /F", then ending the process itself and reaping it; every failure
// is ignored, the process is usually gone already.
void stop_process_tree(winlayer::Child& child) {
  (void)child.kill_tree();
  (void)child.kill();
  (void)child.wait();
}

}  // namespace

DownloadResult<void> run_ytdlp_to_end(winlayer::Child& child, const std::atomic<bool>& stop,
                                      const LineHandler& on_line) {
  auto [sender, receiver] = winlayer::channel<std::string>();
  winlayer::Fd out_pipe = child.take_stdout();
  winlayer::Fd err_pipe = child.take_stderr();

  std::thread output_reader;
  std::thread error_reader;
  std::future<std::string> tail_future;
  try {
    output_reader = std::thread(
        [pipe = std::move(out_pipe), tx = std::move(sender)]() mutable {
          try {
            read_output_lines(std::move(pipe), std::move(tx));
          } catch (...) {
          }
        });
    std::promise<std::string> tail_promise;
    tail_future = tail_promise.get_future();
    error_reader = std::thread(
        [pipe = std::move(err_pipe), promise = std::move(tail_promise)]() mutable {
          try {
            promise.set_value(read_error_tail(std::move(pipe)));
          } catch (...) {
            promise.set_value({});  // an abnormal end gives an empty tail
          }
        });
  } catch (const std::system_error& e) {
    // A run cannot go on without both readers: stop the process and report the start as
    // failed. The closed pipes end a reader that did start.
    receiver.close();
    stop_process_tree(child);
    if (output_reader.joinable()) output_reader.join();
    return winlayer::err(CouldNotStart{thread_start_error(e)});
  }

  for (;;) {
    winlayer::RecvError why{};
    auto line = receiver.recv_until(std::chrono::steady_clock::now() + 100ms, &why);
    if (line) {
      on_line(*line);
    } else if (why == winlayer::RecvError::Disconnected) {
      break;
    }
    if (stop.load()) {
      stop_process_tree(child);
      // Lines still queued are never handed on; the readers end once the tree is gone.
      receiver.close();
      output_reader.join();
      error_reader.detach();
      return winlayer::err(Stopped{});
    }
  }

  auto status = child.wait();
  output_reader.join();
  error_reader.join();
  std::string tail = tail_future.get();
  if (!status.ok()) return winlayer::err(CouldNotStart{IoError::from_code(status.error())});
  if (!status->success()) return winlayer::err(Failed{std::move(tail)});
  return {};
}

}  // namespace download
