// A resource table wired to a local inbox, a recording network stack and recording
// requesters, for the tests of the request table, assets and redirects.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "qev-core/src/access/manifest.h"
#include "qev-engine/src/assets.h"
#include "qev-engine/src/resources.h"

namespace qev_engine::testing {


// Records each control call as a line in a shared Log. For example, send_body of "ab" followed by
// finish_body logs "body ab", then "finish". The Log is held by shared_ptr, so tests can read it
// after the table drops the control.
struct FakeControl : RequestControl {
  struct Log {
    std::vector<std::string> calls;
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();
  void send_body(Bytes b) override { log->calls.push_back("body " + std::string(b.begin(), b.end())); }
  void finish_body() override { log->calls.push_back("finish"); }
  void set_paused(bool p) override { log->calls.push_back(p ? "pause" : "resume"); }
  void cancel() override { log->calls.push_back("cancel"); }
};

// Opens no sockets. start keeps the request, its sink and the control's log in started, so a test
// can answer later through the sink and check which control calls were made.
struct FakeNet : NetworkStack {
  struct Started {
    ResourceRequest request;
    std::optional<ResourceSink> sink;
    std::shared_ptr<FakeControl::Log> log;
  };
  std::vector<Started> started;
  std::unique_ptr<RequestControl> start(ResourceRequest request, ResourceSink sink) override {
    auto c = std::make_unique<FakeControl>();
    started.push_back({std::move(request), std::move(sink), c->log});
    return c;
  }
};

// Wires a Resources table to Inbox through a ResourceMailbox. It uses the default access policy
// and FakeNet (unless with_net is false), and its spawn_blocking starts each job on a new thread
// kept in jobs.
struct Harness {
  // The engine's own channel: resource answers and asset loads, in arrival order.
  struct Inbox {
    std::mutex m;
    std::deque<ResourceMessage> resources;
    std::deque<AssetLoadedMessage> loads;
  };
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  Resources engine;
  std::shared_ptr<FakeNet> net = std::make_shared<FakeNet>();
  std::vector<std::thread> jobs;

  explicit Harness(bool with_net = true) {
    auto mailbox = std::make_shared<ResourceMailbox>();
    mailbox->resource = [box = inbox](ResourceMessage m) {
      std::lock_guard lk(box->m);
      box->resources.push_back(std::move(m));
    };
    mailbox->asset_loaded = [box = inbox](AssetLoadedMessage m) {
      std::lock_guard lk(box->m);
      box->loads.push_back(std::move(m));
    };
    engine.mailbox = mailbox;
    engine.grants = std::make_shared<qev_core::access::AccessPolicy>(qev_core::access::access_policy_default());
    if (with_net) engine.net = net;
    // A blocking job starts at once on its own thread. join() waits for all of them, and drain()
    // joins first so the messages those jobs post are queued before being handled.
    engine.spawn_blocking = [this](std::function<void()> job) { jobs.emplace_back(std::move(job)); };
  }
  // Joins in the destructor because job threads may capture this and the inbox.
  ~Harness() { join(); }
  void join() {
    for (auto& j : jobs) j.join();
    jobs.clear();
  }
  // Replaces the grants with a policy whose manifest allows only the given hosts; every other
  // field keeps its default.
  void restrict_to(std::vector<std::string> hosts) {
    qev_core::access::AccessPolicy p;
    p.manifest.network_hosts = std::move(hosts);
    engine.grants = std::make_shared<qev_core::access::AccessPolicy>(std::move(p));
  }

  // Counts the resource messages waiting, without handling any of them.
  std::size_t queued() {
    std::lock_guard lk(inbox->m);
    return inbox->resources.size();
  }

  // Handles messages as they come until every request of `ids` has ended (or 5 s pass).
  std::vector<std::pair<std::uint32_t, ResourceOutcome>> drain_until_done(std::vector<std::uint32_t> ids) {
    std::vector<std::pair<std::uint32_t, ResourceOutcome>> all;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ids.empty() && std::chrono::steady_clock::now() < deadline) {
      for (auto& o : drain()) {
        if (std::holds_alternative<Denied>(o.second) || is_terminal(std::get<DeliverOutcome>(o.second).event))
          std::erase(ids, o.first);
        all.push_back(std::move(o));
      }
      if (!ids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return all;
  }
  std::vector<std::pair<std::uint32_t, ResourceOutcome>> drain_until_done(std::uint32_t id) {
    return drain_until_done(std::vector<std::uint32_t>{id});
  }

  // Handles every queued message as the engine loop would; returns the delivered outcomes.
  std::vector<std::pair<std::uint32_t, ResourceOutcome>> drain() {
    join();
    std::vector<std::pair<std::uint32_t, ResourceOutcome>> out;
    while (true) {
      std::unique_lock lk(inbox->m);
      if (!inbox->loads.empty()) {
        auto loaded = std::move(inbox->loads.front());
        inbox->loads.pop_front();
        lk.unlock();
        on_asset_loaded(engine, std::move(loaded));
        join();
      } else if (!inbox->resources.empty()) {
        auto m = std::move(inbox->resources.front());
        inbox->resources.pop_front();
        lk.unlock();
        std::uint32_t id = m.id;
        auto o = on_resource_event(engine, std::move(m));
        if (!std::holds_alternative<IgnoreOutcome>(o)) out.emplace_back(id, std::move(o));
      } else {
        break;
      }
    }
    return out;
  }
};

// std::get throws bad_variant_access when the outcome is not a DeliverOutcome, or, in error_of,
// not a ResourceError. This turns an unexpected outcome into a test failure.
inline const ResourceEvent& event_of(const ResourceOutcome& o) { return std::get<DeliverOutcome>(o).event; }
inline std::string error_of(const ResourceOutcome& o) { return std::get<ResourceError>(event_of(o)).text; }

// Only the method and the URL are set; every other request field keeps its default.
inline ResourceRequest get(std::string url, std::string method = "GET") {
  ResourceRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

}  // namespace qev_engine::testing
