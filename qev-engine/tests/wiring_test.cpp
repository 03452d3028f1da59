// The adapters over an engine channel whose message type holds the services' messages.
#include <gtest/gtest.h>

#include "qev-engine/src/host_channel.h"
#include "qev-engine/src/resources.h"
#include "winlayer/src/channel.h"

namespace qev_engine {
namespace {

// The value host_engine_link is given to send as its stop message.
struct Stop {};
using Message = std::variant<HostEventMessage, HostAnswerMessage, OpenUrlAnswerMessage, Stop, ResourceMessage,
                             AssetLoadedMessage>;

// Both events pushed while attached, one before Stop is sent and one after, are in kept once the
// attachment ends. stop_engine then puts a Stop on the engine channel.
TEST(Wiring, HostLinkAndUnreadEventsOverOneChannel) {
  auto [tx, rx] = winlayer::channel<Message>();
  auto channel = std::make_shared<HostChannel>();
  {
    auto attachment = attach_engine(channel, host_engine_link(tx, Stop{}), unread_host_events(&rx));
    channel->push_event("a", 1);
    (void)tx.send(Stop{});
    channel->push_event("b", 2);
  }
  ASSERT_EQ(channel->kept.size(), 2u);
  EXPECT_EQ(channel->kept[1].name, "b");

  std::atomic<bool> flag{false};
  stop_engine(*channel, host_engine_link(tx, Stop{}), flag);
  auto m = rx.try_recv();
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<Stop>(*m));
}

// A sink built on the mailbox sends its finish as a ResourceMessage carrying the sink's id 4,
// serial 9 and the event.
TEST(Wiring, ResourceMailboxSendsIntoTheEngineChannel) {
  auto [tx, rx] = winlayer::channel<Message>();
  auto mailbox = resource_mailbox(tx);
  ResourceSink sink(mailbox, RequestOrigin::Node, 4, 9);
  sink.finish(ResourceEnd{});
  auto m = rx.try_recv();
  ASSERT_TRUE(m);
  auto* r = std::get_if<ResourceMessage>(&*m);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 4u);
  EXPECT_EQ(r->serial, 9u);
  EXPECT_TRUE(std::holds_alternative<ResourceEnd>(r->event));
}

}  // namespace
}  // namespace qev_engine
