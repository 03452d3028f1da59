// The meeting point between the bundle and an embedding application: calls, posts, events,
// start parameters and requests to open addresses. One `HostChannel` per app configuration
// is shared by the application, the UI thread and every engine; each engine start makes one
// port (for the script host) and one attachment. Without an application nothing is ever
// registered: every call fails with its message, posts are dropped and addresses are opened
// by the engine itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qev-js/src/host_channel.h"
#include "winlayer/src/result.h"

namespace qev_engine {

inline constexpr std::size_t kKeptHostEvents = 256;

struct HostEventMessage {
  std::string name;
  nlohmann::json params;
};
struct HostAnswerMessage {
  winlayer::Result<nlohmann::json, std::string> result = nlohmann::json();
  std::uint64_t call = 0;
};
struct OpenUrlAnswerMessage {
  std::string url;
  std::uint32_t request = 0;
  bool opened = false;
};

// One engine's sending end as the channel uses it; each send is false when the engine is
// gone. Copies may be used from any thread.
struct HostEngineLink {
  std::function<bool(HostEventMessage)> event;
  std::function<bool(HostAnswerMessage)> answer;
  std::function<bool(OpenUrlAnswerMessage)> url_answer;
  std::function<bool()> stop;
};

// The answer handle of one call. Dropped unanswered, it answers that the app did not answer.
class HostReply {
 public:
  HostReply(HostEngineLink link, std::string name, std::uint64_t id)
      : link_(std::move(link)), name_(std::move(name)), id_(id) {}
  HostReply(HostReply&& o) noexcept;
  HostReply& operator=(HostReply&&) = delete;
  HostReply(const HostReply&) = delete;
  ~HostReply();
  void answer(winlayer::Result<nlohmann::json, std::string> result) &&;

 private:
  std::optional<HostEngineLink> link_;
  std::string name_;
  std::uint64_t id_;
};

struct HostRequest {
  std::optional<HostReply> reply;  // a call has one, a post none
  std::string name;
  nlohmann::json params;
};

class UrlReply {
 public:
  UrlReply(HostEngineLink link, std::string url, std::uint32_t id)
      : link_(std::move(link)), url_(std::move(url)), id_(id) {}
  // Whether the application opened the address; when it did not, the engine opens it.
  void answer(bool opened) &&;

 private:
  std::optional<HostEngineLink> link_;
  std::string url_;
  std::uint32_t id_;
};

struct UrlRequest {
  UrlReply reply;
  std::string url;
};

using HostHandler = std::function<void(HostRequest)>;
using UrlHandler = std::function<void(UrlRequest)>;

struct HostChannel {
  struct Attached {
    std::uint64_t generation = 0;
    HostEngineLink link;
  };
  std::mutex lock;
  std::optional<Attached> engine;
  std::deque<HostEventMessage> kept;
  std::unordered_map<std::string, std::shared_ptr<const HostHandler>> handlers;
  nlohmann::json params = nlohmann::json::object();
  std::shared_ptr<const UrlHandler> url_handler;
  std::uint64_t next_generation = 0;
  bool embedded = false;

  // The embedding application's side.
  void register_handler(const std::string& name, HostHandler handler);
  void remove_handler(const std::string& name);
  void set_url_handler(std::optional<UrlHandler> handler);
  void set_params(nlohmann::json object);
  void set_embedded(bool value);
  // To the attached engine, else kept for the next one.
  void push_event(std::string name, nlohmann::json params);
};

// The script host's handle to the channel.
class HostChannelPort {
 public:
  HostChannelPort(HostEngineLink link, nlohmann::json params, std::shared_ptr<HostChannel> channel)
      : link_(std::move(link)), params_(std::move(params)), channel_(std::move(channel)) {}
  bool embedded() const;
  // The snapshot taken when the engine started.
  nlohmann::json params() const { return params_; }
  winlayer::Result<void, std::string> call(const std::string& name, std::uint64_t id, nlohmann::json params);
  void post(const std::string& name, nlohmann::json params);

 private:
  HostEngineLink link_;
  nlohmann::json params_;
  std::shared_ptr<HostChannel> channel_;
};

// Takes, without waiting, the messages still queued for an ending engine: gives its host
// events in order and releases the rest.
using UnreadHostEvents = std::function<std::vector<HostEventMessage>()>;

// The link over the engine's own sending end, whose message type holds the host messages
// and `stop`'s type.
template <class EngineSender, class StopMessage>
HostEngineLink host_engine_link(const EngineSender& sender, StopMessage stop) {
  HostEngineLink link;
  link.event = [sender](HostEventMessage m) { return !sender.send(std::move(m)).has_value(); };
  link.answer = [sender](HostAnswerMessage m) { return !sender.send(std::move(m)).has_value(); };
  link.url_answer = [sender](OpenUrlAnswerMessage m) { return !sender.send(std::move(m)).has_value(); };
  link.stop = [sender, stop] { return !sender.send(stop).has_value(); };
  return link;
}

// Drains the engine's receiving end without waiting. The receiver must outlive the
// attachment that holds this (the engine releases its attachment before its channel).
template <class EngineReceiver>
UnreadHostEvents unread_host_events(EngineReceiver* receiver) {
  return [receiver] {
    std::vector<HostEventMessage> events;
    while (auto message = receiver->try_recv())
      if (auto* event = std::get_if<HostEventMessage>(&*message)) events.push_back(std::move(*event));
    return events;
  };
}

// The engine's registration; detaches when released.
class HostAttachment {
 public:
  HostAttachment() = default;
  HostAttachment(UnreadHostEvents unread, std::shared_ptr<HostChannel> channel, std::uint64_t generation)
      : unread_(std::move(unread)), channel_(std::move(channel)), generation_(generation) {}
  HostAttachment(HostAttachment&& o) noexcept { *this = std::move(o); }
  HostAttachment& operator=(HostAttachment&& o) noexcept;
  ~HostAttachment() { detach(); }
  std::uint64_t generation() const { return generation_; }
  void detach();

 private:
  UnreadHostEvents unread_;
  std::shared_ptr<HostChannel> channel_;
  std::uint64_t generation_ = 0;
};

HostChannelPort make_port(const std::shared_ptr<HostChannel>& channel, HostEngineLink link);
// The port as the script host's end of the channel (`ScriptHost::attach_host_channel`).
std::shared_ptr<qev_js::HostChannelSink> host_channel_sink(HostChannelPort port);
HostAttachment attach_engine(const std::shared_ptr<HostChannel>& channel, HostEngineLink link,
                             UnreadHostEvents unread);
// True when the embedding application took the request (also when its handler failed).
bool route_url(HostChannel& channel, std::uint32_t id, std::string url, const HostEngineLink& link);
// Sets the stop flag and sends `Stop` under the channel's lock.
void stop_engine(HostChannel& channel, const HostEngineLink& link, std::atomic<bool>& stop_flag);

}  // namespace qev_engine
