// The HTTP worker behind the engine's network stack: each request runs on a `qev-fetch`
// thread of its own over libcurl (http and https only, certificates verified) and reports
// through its sink: `BodyWanted` for each chunk of a streamed body, one head, body chunks of
// at most 64 KiB read only while not paused, then `End`, or one `Error` ("cancelled" after a
// cancel).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "qev-engine/src/resources.h"
#include "qev-engine/src/workers.h"

namespace qev_engine {

inline constexpr std::size_t kMaxChunk = 64 * 1024;

struct HttpClientConfig {
  bool follow_redirects = false;
  long connect_timeout_ms = 30000;
};

// What a request's control and its worker share.
struct FetchShared {
  std::mutex m;
  std::condition_variable cv;
  bool paused = false;
  bool cancelled = false;
  std::deque<Bytes> body;
  bool body_finished = false;
};

// The request's one answer: the terminal event reaches the sink once, whoever sends it.
class FetchCompletion {
 public:
  explicit FetchCompletion(ResourceSink sink) : sink_(std::move(sink)) {}
  void send(ResourceEvent event);
  void complete(ResourceEvent terminal);

 private:
  std::mutex m_;
  bool done_ = false;
  ResourceSink sink_;
};

struct FetchHandOver {
  ResourceRequest request;
  std::shared_ptr<const HttpClientConfig> client;
  std::shared_ptr<FetchCompletion> completion;
  std::shared_ptr<FetchShared> shared;  // the cancel flag, pause flag and streamed body
};

// Runs one request to its end on the calling thread.
void fetch_worker(FetchHandOver hand_over);

using ThreadSpawner = std::function<winlayer::Result<WorkerJoin, std::string>(std::string, std::function<void()>)>;

// Starts `fetch_worker` on a new `qev-fetch` thread and lets it run detached; when no thread
// can be made the request completes at once with "cannot start the request: " and why.
void spawn_fetch_thread(FetchHandOver hand_over, const ThreadSpawner& spawn = spawn_worker_thread);

class HttpNetworkStack final : public NetworkStack {
 public:
  explicit HttpNetworkStack(ThreadSpawner spawn = spawn_worker_thread);
  std::unique_ptr<RequestControl> start(ResourceRequest request, ResourceSink sink) override;

 private:
  ThreadSpawner spawn_;
  std::shared_ptr<const HttpClientConfig> following_;
  std::shared_ptr<const HttpClientConfig> direct_;
};

// The process-wide network service, made on first use.
std::shared_ptr<NetworkStack> net_service();

// A response's headers as text pairs; invalid UTF-8 becomes U+FFFD.
HeaderList header_text_pairs(const std::vector<std::pair<std::string, std::string>>& raw);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qev_engine
