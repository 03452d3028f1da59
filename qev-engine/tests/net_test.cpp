/*
 * These tests drive the real HttpNetworkStack against LoopbackServer. Each test puts a Harness's
 * Resources table in front of the stack, starts requests with start_resource_request, and drains
 * the inbox the way the engine loop would. It then checks the delivered outcomes (head, chunks,
 * end, errors, denials) together with what the server recorded. The cases cover chunk sizes,
 * header text, redirects and their limit, network grants, cancelling, streamed request bodies, URL
 * schemes, and how fetch threads are started or fail to start.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "qev-engine/src/net.h"
#include "qev-engine/tests/loopback_server.h"
#include "qev-engine/tests/resource_support.h"
#include "winlayer/src/thread.h"

namespace qev_engine {
namespace {

using testing::error_of;
using testing::event_of;
using testing::get;
using testing::Harness;
using testing::LoopbackServer;
using testing::SeenRequest;

// Clears every proxy variable, so that no proxy setting from the environment can affect requests
// to the loopback server.
struct Network : ::testing::Test {
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
  }
};

// Paths: /big answers 150000 bytes; /hop/N redirects to /hop/N-1 until /hop/0; /away
// redirects to localhost; /post-redirect answers 302 to /landing; anything else echoes.
void routes(const SeenRequest& r, int fd) {
  if (r.path == "/big") return LoopbackServer::write_all(fd, LoopbackServer::response(200, "OK", std::string(150000, 'b')));
  if (r.path.rfind("/hop/", 0) == 0) {
    // "/hop/20" gives n = 20 and a 302 to /hop/19. The chain reaches /hop/0 after 20 redirects,
    // which makes 21 requests in all.
    int n = std::stoi(r.path.substr(5));
    if (n == 0) return LoopbackServer::write_all(fd, LoopbackServer::response(200, "Fine", "landed"));
    return LoopbackServer::write_all(
        fd, LoopbackServer::response(302, "Found", "", "Location: /hop/" + std::to_string(n - 1) + "\r\n"));
  }
  if (r.path == "/post-redirect")
    return LoopbackServer::write_all(fd, LoopbackServer::response(302, "Found", "", "Location: /landing\r\n"));
  // Promises 100000 bytes but sends only 7, then blocks reading until the client side closes. This
  // keeps the body outstanding for as long as the client holds the connection.
  if (r.path == "/stall") {
    LoopbackServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    return;
  }
  // The echo body is the method, a space and the request body, so a PUT with "hi" gives "PUT hi".
  // X-Bytes carries raw bytes, not all of which are valid text.
  LoopbackServer::write_all(fd, LoopbackServer::response(201, "Made", r.method + " " + r.body,
                                                         "X-Bytes: caf\xC3\xA9\xFF\r\n"));
}

// Joins the bytes of every ResourceChunk in delivery order. Heads, ends, errors and denials add
// nothing.
std::string body_of(const std::vector<std::pair<std::uint32_t, ResourceOutcome>>& out) {
  std::string s;
  for (const auto& [id, o] : out)
    if (auto* d = std::get_if<DeliverOutcome>(&o))
      if (auto* c = std::get_if<ResourceChunk>(&d->event)) s.append(c->bytes.begin(), c->bytes.end());
  return s;
}

TEST_F(Network, HeadChunksAndEnd) {
  LoopbackServer server(routes);
  Harness h;
  h.engine.net = std::make_shared<HttpNetworkStack>();
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, get(server.url("/big")));
  auto out = h.drain_until_done(1);
  // Needs at least four outcomes: the head, two or more chunks and the end.
  ASSERT_GE(out.size(), 4u);
  const auto& head = std::get<ResponseHead>(event_of(out.front().second));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.status_text, "OK");
  EXPECT_FALSE(head.redirected);
  // Skips the first outcome (the head) and the last (the end), so only chunks are size-checked.
  for (std::size_t i = 1; i + 1 < out.size(); ++i)
    EXPECT_LE(std::get<ResourceChunk>(event_of(out[i].second)).bytes.size(), kMaxChunk);
  EXPECT_EQ(body_of(out).size(), 150000u);
  EXPECT_TRUE(std::holds_alternative<ResourceEnd>(event_of(out.back().second)));
  // Once the terminal event has been handled, the table keeps no entry for the request.
  EXPECT_TRUE(h.engine.pending_requests.empty());
}

TEST_F(Network, HeaderValuesBecomeText) {
  LoopbackServer server(routes);
  Harness h;
  h.engine.net = std::make_shared<HttpNetworkStack>();
  auto r = get(server.url("/echo"), "PUT");
  r.body = Bytes{'h', 'i'};
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, std::move(r));
  auto out = h.drain_until_done(1);
  ASSERT_FALSE(out.empty());
  const auto& head = std::get<ResponseHead>(event_of(out.front().second));
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(head.status_text, "Made");
  bool found = false;
  for (const auto& [n, v] : head.headers)
    if (n == "X-Bytes") found = v == "caf\xC3\xA9\xEF\xBF\xBD";
  EXPECT_TRUE(found);
  EXPECT_EQ(body_of(out), "PUT hi");
}

TEST_F(Network, EngineFollowsGrantedRedirects) {
  LoopbackServer server(routes);
  Harness h;
  h.engine.net = std::make_shared<HttpNetworkStack>();
  h.restrict_to({"127.0.0.1"});
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, get(server.url("/hop/20")));
  auto out = h.drain_until_done(1);
  ASSERT_FALSE(out.empty());
  const auto& head = std::get<ResponseHead>(event_of(out.front().second));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.redirected);
  EXPECT_EQ(body_of(out), "landed");

  (void)start_resource_request(h.engine, RequestOrigin::Script, 2, get(server.url("/hop/21")));
  out = h.drain_until_done(2);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(error_of(out[0].second), "too many redirects");
  // The first request reached the server 21 times (/hop/20 down to /hop/0). The second also
  // reached it 21 times (/hop/21 down to /hop/1) before its last redirect was refused.
  EXPECT_EQ(server.seen().size(), 21u + 21u);
}

TEST_F(Network, RedirectedPostContinuesAsGet) {
  LoopbackServer server(routes);
  Harness h;
  h.engine.net = std::make_shared<HttpNetworkStack>();
  h.restrict_to({"127.0.0.1"});
  // After the 302 the follow-up is a GET without a body, so the echo answers "GET ". Content-Type
  // is dropped while X-Keep is carried over.
  auto r = get(server.url("/post-redirect"), "POST");
  r.body = Bytes{'x', 'y'};
  r.headers = {{"Content-Type", "text/plain"}, {"X-Keep", "1"}};
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, std::move(r));
  auto out = h.drain_until_done(1);
  EXPECT_EQ(body_of(out), "GET ");
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "xy");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].header("content-type"), "");
  EXPECT_EQ(seen[1].header("x-keep"), "1");
}

TEST_F(Network, RedirectOutsideTheGrantsIsDenied) {
  // Every answer redirects to localhost:1, a host outside the grants. The expected result is one
  // Denied outcome whose message names the method, the URL and the host to add.
  LoopbackServer server([&](const SeenRequest&, int fd) {
    LoopbackServer::write_all(fd, LoopbackServer::response(307, "Moved", "", "Location: http://localhost:1/x\r\n"));
  });
  Harness h;
  h.engine.net = std::make_shared<HttpNetworkStack>();
  h.restrict_to({"127.0.0.1"});
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, get(server.url("/")));
  auto out = h.drain_until_done(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<Denied>(out[0].second).message,
            "fetch GET http://localhost:1/x is not granted: add `localhost` to capabilities.network in qev.json");
}

TEST_F(Network, CancelEndsTheWorkerAndSilencesTheRequest) {
  LoopbackServer server(routes);
  Harness h;
  h.engine.net = std::make_shared<HttpNetworkStack>();
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, get(server.url("/stall")));
  // Wait for the head, then cancel while the body is outstanding.
  for (int i = 0; i < 500 && h.queued() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  cancel_resource_request(h.engine, RequestOrigin::Script, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Nothing reaches the caller after cancelling: anything the worker still queued comes out of
  // on_resource_event as IgnoreOutcome.
  EXPECT_TRUE(h.drain().empty());

  // The worker itself reports "cancelled" as its last event.
  auto shared = std::make_shared<FetchShared>();
  auto inbox = std::make_shared<Harness::Inbox>();
  auto mailbox = std::make_shared<ResourceMailbox>();
  mailbox->resource = [inbox](ResourceMessage m) {
    std::lock_guard lk(inbox->m);
    inbox->resources.push_back(std::move(m));
  };
  auto completion = std::make_shared<FetchCompletion>(ResourceSink(mailbox, RequestOrigin::Script, 2, 1));
  std::thread worker(fetch_worker, FetchHandOver{get(server.url("/stall")),
                                                  std::make_shared<HttpClientConfig>(), completion, shared});
  auto any = [&] {
    std::lock_guard lk(inbox->m);
    return !inbox->resources.empty();
  };
  // Waits for the first message, so that the cancel lands while the body is still outstanding.
  // cancelled is set under shared->m before cv is notified.
  for (int i = 0; i < 500 && !any(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  {
    std::lock_guard lk(shared->m);
    shared->cancelled = true;
  }
  shared->cv.notify_all();
  worker.join();
  std::lock_guard lk(inbox->m);
  ASSERT_FALSE(inbox->resources.empty());
  EXPECT_EQ(std::get<ResourceError>(inbox->resources.back().event).text, "cancelled");
}

// Each BodyWanted is answered with the next part through the request's control, or with
// finish_body once the parts run out. The echo "POST one two" shows the parts arrived in order.
// The control is looked up right after the request starts.
TEST_F(Network, StreamedBodyIsAskedForChunkByChunk) {
  LoopbackServer server(routes);
  Harness h;
  h.engine.net = std::make_shared<HttpNetworkStack>();
  auto r = get(server.url("/echo"), "POST");
  r.body = StreamedBody{};
  r.follow_redirects = false;
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, std::move(r));
  auto& control = *h.engine.pending_requests.at({RequestOrigin::Script, 1}).control;
  std::vector<std::string> parts = {"one ", "two"};
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    for (auto& [id, o] : h.drain()) {
      auto& e = event_of(o);
      if (std::holds_alternative<BodyWanted>(e)) {
        if (parts.empty()) {
          control.finish_body();
        } else {
          control.send_body(Bytes(parts.front().begin(), parts.front().end()));
          parts.erase(parts.begin());
        }
      } else if (auto* c = std::get_if<ResourceChunk>(&e)) {
        got.append(c->bytes.begin(), c->bytes.end());
      } else if (is_terminal(e)) {
        done = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(got, "POST one two");
}

// A non-http URL fails with a single ResourceError that names the URL, and the stack reaches no
// server.
TEST_F(Network, OnlyHttpAndHttpsAreFetched) {
  Harness h;
  h.engine.net = std::make_shared<HttpNetworkStack>();
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, get("file:///etc/hostname"));
  auto out = h.drain_until_done(1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(error_of(out[0].second), "file:///etc/hostname: only http and https are fetched");
}

TEST_F(Network, EachRequestRunsOnItsOwnFetchThread) {
  LoopbackServer server(routes);
  std::mutex m;
  std::set<std::thread::id> threads;
  std::set<std::string> names;
  // The spy wraps spawn_worker_thread and records, under m, the id and name of each thread it
  // starts before running the fetch loop.
  ThreadSpawner spy = [&](std::string name, std::function<void()> loop) {
    return spawn_worker_thread(std::move(name), [&, loop = std::move(loop)] {
      {
        std::lock_guard lk(m);
        threads.insert(std::this_thread::get_id());
        names.insert(winlayer::current_thread_name());
      }
      loop();
    });
  };
  Harness h;
  h.engine.net = std::make_shared<HttpNetworkStack>(spy);
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, get(server.url("/a")));
  (void)start_resource_request(h.engine, RequestOrigin::Script, 2, get(server.url("/b")));
  h.drain_until_done({1, 2});
  std::lock_guard lk(m);
  // Two requests must use two distinct threads, and every one of them must be named "qev-fetch".
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(names, std::set<std::string>{"qev-fetch"});
}

TEST_F(Network, ThreadFailureCompletesOnce) {
  Harness h;
  h.engine.net = std::make_shared<HttpNetworkStack>(
      [](std::string, std::function<void()>) -> winlayer::Result<WorkerJoin, std::string> {
        return winlayer::err(std::string("Resource temporarily unavailable (os error 11)"));
      });
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, get("http://127.0.0.1:1/"));
  // The error is already queued when start_resource_request returns. Draining then yields exactly
  // one outcome: that text prefixed with "cannot start the request: ".
  EXPECT_EQ(h.queued(), 1u);
  auto out = h.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(error_of(out[0].second), "cannot start the request: Resource temporarily unavailable (os error 11)");
}

}  // namespace
}  // namespace qev_engine
