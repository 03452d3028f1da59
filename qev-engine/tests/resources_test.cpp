/*
 * Tests the engine's resource-request table through a Harness whose fake network records each
 * started request with its sink and a log of calls such as cancel, body, pause and finish. Events
 * that a sink sends reach the test only through drain, which returns (id, outcome) pairs. Starting
 * a request returns a Denied value only when the grant check refuses it. The later tests drive
 * pump_resource_requests with a Requesters double that queues node requests, released nodes and
 * script operations, and records what the engine hands back.
 */
#include <gtest/gtest.h>

#include "qev-engine/tests/resource_support.h"

namespace qev_engine {
namespace {

using testing::error_of;
using testing::event_of;
using testing::get;
using testing::Harness;

// Builds a response head for a sink to send. Headers default to none, so a head built from a
// status and url alone carries no Location.
ResponseHead head_of(std::uint16_t status, std::string url, HeaderList headers = {}) {
  ResponseHead h;
  h.status = status;
  h.url = std::move(url);
  h.headers = std::move(headers);
  return h;
}

// A second start under the same origin and key replaces the first without cancelling it. The first
// sink's ResourceEnd is then dropped as stale, and only the chunk from the second request arrives.
TEST(ResourceTable, StaleEventsAreDropped) {
  Harness h;
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, get("https://a.test/1"));
  // Copies the first sink so it can still send after its table entry has been replaced.
  auto first = *h.net->started[0].sink;
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, get("https://a.test/2"));
  first.send(ResourceEnd{});  // the replaced request
  h.net->started[1].sink->send(ResourceChunk{{'x'}});
  auto out = h.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ResourceChunk>(event_of(out[0].second)));
  EXPECT_TRUE(h.net->started[0].log->calls.empty());  // replaced without cancel

  // Cancelling by origin and key reaches the network as a single cancel call on the live request,
  // and events the sink sends afterwards are dropped.
  cancel_resource_request(h.engine, RequestOrigin::Script, 1);
  EXPECT_EQ(h.net->started[1].log->calls, std::vector<std::string>{"cancel"});
  h.net->started[1].sink->send(ResourceEnd{});
  EXPECT_TRUE(h.drain().empty());
  cancel_resource_request(h.engine, RequestOrigin::Script, 99);  // unknown keys are ignored
}

// The same key under Script and under Node makes two separate entries. Cancelling the Node one
// leaves the Script request to finish on its own.
TEST(ResourceTable, OriginsAreIndependent) {
  Harness h;
  (void)start_resource_request(h.engine, RequestOrigin::Script, 7, get("https://a.test/s"));
  (void)start_resource_request(h.engine, RequestOrigin::Node, 7, get("https://a.test/n"));
  EXPECT_EQ(h.engine.pending_requests.size(), 2u);
  cancel_resource_request(h.engine, RequestOrigin::Node, 7);
  h.net->started[0].sink->send(ResourceEnd{});
  auto out = h.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(h.engine.pending_requests.empty());
  // request_serial rose once per started request, giving 2 here, and stays there after both
  // entries have left.
  EXPECT_EQ(h.engine.request_serial, 2u);
}

TEST(ResourceTable, NoNetworkStack) {
  // Harness(false) builds an engine without a network, so the start becomes a single error outcome
  // and leaves no pending entry.
  Harness h(false);
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, get("https://a.test/"));
  auto out = h.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(error_of(out[0].second), "this host has no network stack");
  EXPECT_TRUE(h.engine.pending_requests.empty());
}

// With a host list, a granted start returns nothing. A refused one returns a Denied whose message
// names the method, the url as given, and the host lowercased with its trailing dot removed. A
// string that does not parse as a url is named whole.
TEST(ResourceTable, GrantsDecideAndRefusalsNameTheHost) {
  Harness h;
  h.restrict_to({"api.test"});
  // A false result means the request was granted and handed to the network.
  EXPECT_FALSE(start_resource_request(h.engine, RequestOrigin::Script, 1, get("https://api.test/x")));
  auto denied = start_resource_request(h.engine, RequestOrigin::Script, 2, get("https://Other.TEST./x", "POST"));
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->message,
            "fetch POST https://Other.TEST./x is not granted: add `other.test` to capabilities.network in qev.json");
  EXPECT_EQ(denied->url, "https://Other.TEST./x");
  auto odd = start_resource_request(h.engine, RequestOrigin::Script, 3, get("not a url"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->message, "fetch GET not a url is not granted: add `not a url` to capabilities.network in qev.json");
  // Only the granted request reached the network.
  ASSERT_EQ(h.net->started.size(), 1u);
  // The engine follows redirects itself: the network is asked not to.
  EXPECT_FALSE(h.net->started[0].request.follow_redirects);
}

// Without restrict_to every host is granted and the network is allowed to follow redirects, so a
// 302 head is passed on to the caller unchanged.
TEST(ResourceTable, UnrestrictedGrantsLeaveRedirectsToTheNetwork) {
  Harness h;
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, get("https://anywhere.test/"));
  ASSERT_EQ(h.net->started.size(), 1u);
  EXPECT_TRUE(h.net->started[0].request.follow_redirects);
  h.net->started[0].sink->send(head_of(302, "https://anywhere.test/", {{"location", "/b"}}));
  auto out = h.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<ResponseHead>(event_of(out[0].second)).status, 302);
}

// Under a host list the engine follows each redirect itself. Each 302 cancels its request, starts
// a new one at the Location resolved against the head's url, and yields no outcome.
TEST(ResourceTable, RedirectsFollowedUpToTwenty) {
  Harness h;
  h.restrict_to({"a.test"});
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, get("https://a.test/0"));
  for (int hop = 0; hop < 20; ++hop) {
    h.net->started.back().sink->send(
        head_of(302, "https://a.test/" + std::to_string(hop), {{"Location", std::to_string(hop + 1)}}));
    EXPECT_TRUE(h.drain().empty());
    ASSERT_EQ(h.net->started.size(), std::size_t(hop + 2));
    EXPECT_EQ(h.net->started.back().request.url, "https://a.test/" + std::to_string(hop + 1));
    EXPECT_EQ(h.net->started[hop].log->calls, std::vector<std::string>{"cancel"});
  }
  // After twenty followed hops, the next redirect ends the request with an error instead of being
  // followed, and the entry is removed.
  h.net->started.back().sink->send(head_of(302, "https://a.test/20", {{"location", "21"}}));
  auto out = h.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(error_of(out[0].second), "too many redirects");
  EXPECT_TRUE(h.engine.pending_requests.empty());
}

// A redirect target is checked against the grants just like a first request. A refusal reaches the
// caller as a Denied carrying the target url.
TEST(ResourceTable, RedirectToUngrantedHostIsDenied) {
  Harness h;
  h.restrict_to({"a.test"});
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, get("https://a.test/"));
  h.net->started[0].sink->send(head_of(301, "https://a.test/", {{"location", "https://evil.test/x"}}));
  auto out = h.drain();
  ASSERT_EQ(out.size(), 1u);
  auto& denied = std::get<Denied>(out[0].second);
  EXPECT_EQ(denied.url, "https://evil.test/x");
  EXPECT_NE(denied.message.find("add `evil.test`"), std::string::npos);
}

// The redirected flag on a head is false for a direct answer and true for the final head reached
// through a followed redirect.
TEST(ResourceTable, FinalAfterRedirectIsMarked) {
  Harness h;
  h.restrict_to({"a.test"});
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, get("https://a.test/"));
  h.net->started[0].sink->send(head_of(200, "https://a.test/"));
  h.net->started[0].sink->send(ResourceEnd{});
  auto out = h.drain();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FALSE(std::get<ResponseHead>(event_of(out[0].second)).redirected);

  (void)start_resource_request(h.engine, RequestOrigin::Script, 2, get("https://a.test/"));
  h.net->started[1].sink->send(head_of(307, "https://a.test/", {{"location", "/b"}}));
  // The 307 is followed, so started[2] is the new request to /b.
  h.drain();
  h.net->started[2].sink->send(head_of(200, "https://a.test/b"));
  out = h.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::get<ResponseHead>(event_of(out[0].second)).redirected);
}

// A request that sets follow_redirects to false gets the redirect head itself, even under a host
// list.
TEST(ResourceTable, NoFollowHandsTheRedirectOn) {
  Harness h;
  h.restrict_to({"a.test"});
  auto r = get("https://a.test/");
  r.follow_redirects = false;
  (void)start_resource_request(h.engine, RequestOrigin::Script, 1, std::move(r));
  h.net->started[0].sink->send(head_of(302, "https://a.test/", {{"location", "/b"}}));
  auto out = h.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<ResponseHead>(event_of(out[0].second)).status, 302);
}

// A ResourceRequesters double. Its take_ methods hand over and then clear what the test queued,
// and its deliver and refuse calls are written to log as text.
struct Requesters : ResourceRequesters {
  std::vector<std::pair<std::uint32_t, ResourceRequest>> queued;
  std::vector<std::uint32_t> released;
  std::vector<ScriptResourceOp> ops;
  bool script = true;
  // Returned by deliver_to_node. False tells the engine the node no longer waits, which makes it
  // cancel the request.
  bool node_waits = true;
  std::vector<std::string> log;
  void take_node_requests(std::vector<std::pair<std::uint32_t, ResourceRequest>>& out) override {
    for (auto& q : queued) out.push_back(std::move(q));
    queued.clear();
  }
  void take_released_nodes(std::vector<std::uint32_t>& out) override {
    out.insert(out.end(), released.begin(), released.end());
    released.clear();
  }
  bool deliver_to_node(std::uint32_t node, ResourceEvent e) override {
    log.push_back("node " + std::to_string(node) +
                  (std::holds_alternative<ResourceError>(e) ? " error " + std::get<ResourceError>(e).text : ""));
    return node_waits;
  }
  // When has_script is false, the pump leaves script operations queued.
  bool has_script() const override { return script; }
  void take_script_ops(std::vector<ScriptResourceOp>& out) override {
    for (auto& o : ops) out.push_back(std::move(o));
    ops.clear();
  }
  void deliver_to_script(std::uint32_t id, ResourceEvent) override { log.push_back("script " + std::to_string(id)); }
  void refuse_to_script(std::uint32_t id, Denied d) override {
    log.push_back("refused " + std::to_string(id) + " " + d.url);
  }
};

// One pump pass starts the granted node requests and skips node 11, which was released before it
// started. It reports node 12's refusal through deliver_to_node as an error, applies script
// operations in order, ignores one for an unknown id, and refuses script request 2 through
// refuse_to_script.
TEST(ResourcePump, StartsReleasesAndScriptOperations) {
  Harness h;
  h.restrict_to({"a.test"});
  Requesters r;
  r.queued.push_back({10, get("https://a.test/ten")});
  r.queued.push_back({11, get("https://a.test/eleven")});
  r.queued.push_back({12, get("https://b.test/")});
  r.released.push_back(11);  // gone before its request started
  r.ops.push_back(ScriptRequestStart{1, get("https://a.test/s")});
  r.ops.push_back(ScriptBodyChunk{1, {'h', 'i'}});
  r.ops.push_back(ScriptBodyEnd{1});
  r.ops.push_back(ScriptPause{1, true});
  r.ops.push_back(ScriptBodyChunk{9, {'x'}});  // no such request: ignored
  r.ops.push_back(ScriptRequestStart{2, get("https://c.test/")});
  r.ops.push_back(ScriptCancel{1});
  pump_resource_requests(h.engine, r);

  // Only node 10 and script request 1 reached the network. Node 11 was released, and node 12 and
  // script request 2 were refused.
  ASSERT_EQ(h.net->started.size(), 2u);
  EXPECT_EQ(h.net->started[0].request.url, "https://a.test/ten");
  EXPECT_EQ(h.net->started[1].request.url, "https://a.test/s");
  // Body chunk, body end, pause and cancel reach the network request as body, finish, pause and
  // cancel, in that order.
  EXPECT_EQ(h.net->started[1].log->calls, (std::vector<std::string>{"body hi", "finish", "pause", "cancel"}));
  EXPECT_EQ(r.log, (std::vector<std::string>{
                       "node 12 error fetch GET https://b.test/ is not granted: add `b.test` to capabilities.network in qev.json",
                       "refused 2 https://c.test/"}));
  EXPECT_TRUE(h.engine.tree_requests.empty());
  EXPECT_TRUE(h.engine.script_requests.empty());

  // A node that stopped waiting has its request cancelled.
  r.log.clear();
  // With node_waits false, delivering the chunk makes the engine cancel node 10's request and drop
  // its pending entry.
  r.node_waits = false;
  h.net->started[0].sink->send(ResourceChunk{{'x'}});
  for (auto& [id, outcome] : h.drain()) deliver_resource_outcome(h.engine, r, RequestOrigin::Node, id, std::move(outcome));
  EXPECT_EQ(h.net->started[0].log->calls, std::vector<std::string>{"cancel"});
  EXPECT_TRUE(h.engine.pending_requests.empty());

  // Ended nodes cancel their running requests on the next pass.
  r.queued.push_back({20, get("https://a.test/twenty")});
  pump_resource_requests(h.engine, r);
  // Adding 20 to request_ids marks node 20 as ended, so the following pass cancels its running
  // request.
  h.engine.request_ids.push_back(20);
  pump_resource_requests(h.engine, r);
  EXPECT_EQ(h.net->started.back().log->calls, std::vector<std::string>{"cancel"});
}

// While has_script is false, the pump starts no script request and leaves the operation untaken in
// ops.
TEST(ResourcePump, WithoutScriptOperationsWait) {
  Harness h;
  Requesters r;
  r.script = false;
  r.ops.push_back(ScriptRequestStart{1, get("https://a.test/s")});
  pump_resource_requests(h.engine, r);
  EXPECT_TRUE(h.net->started.empty());
  EXPECT_EQ(r.ops.size(), 1u);
}

}  // namespace
}  // namespace qev_engine
