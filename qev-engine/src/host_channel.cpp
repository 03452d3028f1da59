/*
 * Carries calls, posts, events and address requests between the script host and an embedding
 * application through one shared HostChannel whose mutex guards every field. Handlers are looked
 * up under that lock but run outside it, so a handler may use the channel again; a throwing
 * handler is only logged. Events pushed while no engine is attached wait in a bounded queue:
 * attach_engine hands them to the new engine, and detach puts back the host events the ending
 * engine never read. A generation number lets an attachment detach only while it is still the
 * current engine.
 */
#include "qev-engine/src/host_channel.h"

#include <fmt/format.h>

#include "winlayer/src/log.h"

namespace qev_engine {

namespace {

constexpr const char* kTarget = "qev_engine::host_channel";

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

// The returned shared_ptr keeps the handler alive after the lock is dropped, so a concurrent
// remove_handler or re-registration of the same name cannot destroy it during the call.
std::shared_ptr<const HostHandler> find_handler(HostChannel& channel, const std::string& name) {
  std::lock_guard lk(channel.lock);
  if (channel.handlers.empty()) return nullptr;
  auto it = channel.handlers.find(name);
  return it == channel.handlers.end() ? nullptr : it->second;
}

// Runs outside the lock; a fault is contained (a reply it held answers on its release).
void invoke(const HostHandler& handler, HostRequest request) {
  // The name is copied first because the request is moved into the handler, and the log line still
  // has to name it.
  std::string name = request.name;
  try {
    handler(std::move(request));
  } catch (...) {
    QEV_ERROR(kTarget, "qev/host: the embedding app's handler of {} panicked", in_quotes(name));
  }
}

void keep(HostChannel& channel, HostEventMessage event, const char* why) {
  // The queue holds at most kKeptHostEvents (256): the 257th event drops the front one, so the
  // newest 256 are kept in order.
  if (channel.kept.size() >= kKeptHostEvents) {
    QEV_WARN(kTarget, "qev/host: {}; the oldest kept event ({}) was dropped", why, in_quotes(channel.kept.front().name));
    channel.kept.pop_front();
  }
  channel.kept.push_back(std::move(event));
}

}  // namespace

// Moving a std::optional leaves the source engaged, so the source's link is reset by hand;
// otherwise the moved-from reply's destructor would also send a "did not answer" answer for the
// same id.
HostReply::HostReply(HostReply&& o) noexcept : link_(std::move(o.link_)), name_(std::move(o.name_)), id_(o.id_) {
  o.link_.reset();
}

HostReply::~HostReply() {
  // Only a reply that was never answered still holds its link, because answer() clears it first.
  if (link_ && link_->answer)
    link_->answer(HostAnswerMessage{
        winlayer::err(fmt::format("host.call({}): the embedding app did not answer", in_quotes(name_))), id_});
}

void HostReply::answer(winlayer::Result<nlohmann::json, std::string> result) && {
  // The link is taken out and cleared before sending, so the later destructor finds no link and
  // sends nothing; the && qualifier means answer is called on a reply being given up.
  auto link = std::move(link_);
  link_.reset();
  if (link && link->answer) link->answer(HostAnswerMessage{std::move(result), id_});
}

// UrlReply declares no destructor of its own, so a request dropped without an answer sends nothing
// back to the engine.
void UrlReply::answer(bool opened) && {
  auto link = std::move(link_);
  link_.reset();
  if (link && link->url_answer) link->url_answer(OpenUrlAnswerMessage{std::move(url_), id_, opened});
}

void HostChannel::register_handler(const std::string& name, HostHandler handler) {
  std::lock_guard lk(lock);
  // Registering an existing name replaces its handler; a call already running keeps the old one
  // through its shared_ptr.
  handlers[name] = std::make_shared<const HostHandler>(std::move(handler));
}

void HostChannel::remove_handler(const std::string& name) {
  std::lock_guard lk(lock);
  handlers.erase(name);
}

void HostChannel::set_url_handler(std::optional<UrlHandler> handler) {
  std::lock_guard lk(lock);
  // Passing no handler clears it, and route_url then returns false so the engine opens addresses
  // itself.
  url_handler = handler ? std::make_shared<const UrlHandler>(std::move(*handler)) : nullptr;
}

void HostChannel::set_params(nlohmann::json object) {
  std::lock_guard lk(lock);
  // Arrays, strings, numbers and null are replaced by an empty object, so params is always an
  // object; ports already made keep the snapshot they took.
  params = object.is_object() ? std::move(object) : nlohmann::json::object();
}

void HostChannel::set_embedded(bool value) {
  std::lock_guard lk(lock);
  embedded = value;
}

void HostChannel::push_event(std::string name, nlohmann::json event_params) {
  std::lock_guard lk(lock);
  HostEventMessage event{std::move(name), std::move(event_params)};
  // A send that fails (the engine is gone) keeps the event just as when no engine is attached;
  // holding the lock keeps this from interleaving with attach_engine draining the queue, so kept
  // events stay ahead of new ones.
  if (engine && engine->link.event && engine->link.event(event)) return;
  keep(*this, std::move(event), "no app runs");
}

bool HostChannelPort::embedded() const {
  std::lock_guard lk(channel_->lock);
  return channel_->embedded;
}

winlayer::Result<void, std::string> HostChannelPort::call(const std::string& name, std::uint64_t id,
                                                          nlohmann::json params) {
  auto handler = find_handler(*channel_, name);
  // With no handler, e.g. for "save", the call fails with: host.call("save"): the embedding app
  // handles no "save".
  if (!handler)
    return winlayer::err(fmt::format("host.call({}): the embedding app handles no {}", in_quotes(name), in_quotes(name)));
  // The reply is bound to this port's link and the call id, so the answer reaches the engine that
  // made the call.
  invoke(*handler, HostRequest{HostReply(link_, name, id), name, std::move(params)});
  return {};
}

void HostChannelPort::post(const std::string& name, nlohmann::json params) {
  auto handler = find_handler(*channel_, name);
  if (!handler) {
    QEV_DEBUG(kTarget, "qev/host: the embedding app handles no {}; the post was dropped", in_quotes(name));
    return;
  }
  // A post gets no reply, so nothing is ever sent back for it.
  invoke(*handler, HostRequest{std::nullopt, name, std::move(params)});
}

namespace {
class PortSink final : public qev_js::HostChannelSink {
 public:
  explicit PortSink(HostChannelPort port) : port_(std::move(port)) {}
  bool available() override { return port_.embedded(); }
  nlohmann::json params() override { return port_.params(); }
  winlayer::Result<void, std::string> call(std::uint64_t id, const std::string& name,
                                           const nlohmann::json& params) override {
    // The sink's (id, name) order is swapped into the port's (name, id).
    return port_.call(name, id, params);
  }
  void post(const std::string& name, const nlohmann::json& params) override { port_.post(name, params); }

 private:
  HostChannelPort port_;
};
}  // namespace

std::shared_ptr<qev_js::HostChannelSink> host_channel_sink(HostChannelPort port) {
  return std::make_shared<PortSink>(std::move(port));
}

HostChannelPort make_port(const std::shared_ptr<HostChannel>& channel, HostEngineLink link) {
  nlohmann::json params;
  {
    std::lock_guard lk(channel->lock);
    // Params are copied under the lock; later set_params calls do not change this port's snapshot.
    params = channel->params;
  }
  return HostChannelPort(std::move(link), std::move(params), channel);
}

HostAttachment attach_engine(const std::shared_ptr<HostChannel>& channel, HostEngineLink link,
                             UnreadHostEvents unread) {
  std::lock_guard lk(channel->lock);
  // Generations start at 1, so a default HostAttachment with generation 0 never matches a live
  // engine.
  std::uint64_t generation = ++channel->next_generation;
  auto kept = std::move(channel->kept);
  // The moved-from deque is cleared so it is empty for certain; the kept events go to the new link
  // in their order, and sends that fail are discarded.
  channel->kept.clear();
  for (auto& event : kept)
    if (link.event) (void)link.event(std::move(event));
  channel->engine = HostChannel::Attached{generation, std::move(link)};
  return HostAttachment(std::move(unread), channel, generation);
}

HostAttachment& HostAttachment::operator=(HostAttachment&& o) noexcept {
  if (this != &o) {
    // Detaching first releases this attachment's own registration; resetting the source's channel
    // makes its destructor do nothing. The move constructor also runs through here, where detach
    // finds no channel and returns.
    detach();
    unread_ = std::move(o.unread_);
    channel_ = std::move(o.channel_);
    generation_ = o.generation_;
    o.channel_.reset();
  }
  return *this;
}

void HostAttachment::detach() {
  auto channel = std::move(channel_);
  // Clearing channel_ first makes every later detach, including the destructor's, return at once.
  channel_.reset();
  if (!channel) return;
  std::lock_guard lk(channel->lock);
  if (!channel->engine || channel->engine->generation != generation_) return;  // a newer engine owns it
  channel->engine.reset();
  if (!unread_) return;
  // The ending engine's unread host events go back to the kept queue, under the same 256 bound, so
  // the next engine receives them.
  for (auto& event : unread_()) keep(*channel, std::move(event), "the app stopped");
}

bool route_url(HostChannel& channel, std::uint32_t id, std::string url, const HostEngineLink& link) {
  std::shared_ptr<const UrlHandler> handler;
  {
    std::lock_guard lk(channel.lock);
    // The handler is copied under the lock and run outside it, so it may call back into the
    // channel.
    handler = channel.url_handler;
  }
  if (!handler) return false;
  try {
    // The copy goes to the reply because the original is moved into the request.
    std::string copy = url;
    (*handler)(UrlRequest{UrlReply(link, std::move(copy), id), std::move(url)});
  } catch (...) {
    QEV_ERROR(kTarget, "qev/device: the embedding app's URL handler panicked");
  }
  return true;
}

void stop_engine(HostChannel& channel, const HostEngineLink& link, std::atomic<bool>& stop_flag) {
  // Holding the channel's lock orders the stop against push_event, attach_engine and detach; the
  // flag is set before Stop is sent.
  std::lock_guard lk(channel.lock);
  stop_flag.store(true);
  if (link.stop) (void)link.stop();
}

}  // namespace qev_engine
