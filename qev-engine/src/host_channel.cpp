#include "qev-engine/src/host_channel.h"

#include "winlayer/src/log.h"

namespace qev_engine {

namespace {
constexpr const char* kTarget = "qev_engine::host_channel";
}

bool HostChannelPort::embedded() const {
  std::lock_guard lk(link_->lock);
  return link_->embedded;
}

nlohmann::json HostChannelPort::params() const {
  std::lock_guard lk(link_->lock);
  return link_->params;
}

winlayer::Result<void, std::string> HostChannelPort::call(const std::string& name, std::uint64_t,
                                                          const nlohmann::json&) {
  return winlayer::err("qev/host: the embedding app handles no \"" + name + "\" call");
}

void HostChannelPort::post(const std::string& name, const nlohmann::json&) {
  QEV_DEBUG(kTarget, "qev/host: post \"{}\" dropped: no embedding app listens", name);
}

bool route_url(HostChannel& channel, std::uint32_t id, const std::string& url) {
  std::function<bool(std::uint32_t, const std::string&)> handler;
  {
    std::lock_guard lk(channel.lock);
    handler = channel.url_handler;
  }
  if (!handler) return false;
  // The handler runs outside the lock; a fault in it is contained.
  try {
    return handler(id, url);
  } catch (const std::exception& e) {
    QEV_ERROR(kTarget, "the embedding app's URL handler failed: {}", e.what());
    return false;
  }
}

}  // namespace qev_engine
