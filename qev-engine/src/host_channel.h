// The channel toward an embedding application: shared by the UI thread and every engine.
// This program embeds nothing, so no handler is ever registered: calls fail with their
// message, posts are dropped, and addresses are opened by the engine itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "winlayer/src/result.h"

namespace qev_engine {

struct HostChannel {
  std::mutex lock;
  // Takes a request to open an address; true when the application handled it.
  std::function<bool(std::uint32_t id, const std::string& url)> url_handler;
  nlohmann::json params = nlohmann::json::object();
  bool embedded = false;
};

// The script host's handle to the channel.
class HostChannelPort {
 public:
  explicit HostChannelPort(std::shared_ptr<HostChannel> link) : link_(std::move(link)) {}
  bool embedded() const;
  nlohmann::json params() const;
  winlayer::Result<void, std::string> call(const std::string& name, std::uint64_t id, const nlohmann::json& params);
  void post(const std::string& name, const nlohmann::json& params);

 private:
  std::shared_ptr<HostChannel> link_;
};

// The engine's registration with the channel; detaches when released.
class HostAttachment {
 public:
  explicit HostAttachment(std::shared_ptr<HostChannel> link) : link_(std::move(link)) {}
  HostAttachment(HostAttachment&&) = default;
  HostAttachment& operator=(HostAttachment&&) = default;

 private:
  std::shared_ptr<HostChannel> link_;
};

// Offers a request to open an address to the application; true when it took it.
bool route_url(HostChannel& channel, std::uint32_t id, const std::string& url);

}  // namespace qev_engine
