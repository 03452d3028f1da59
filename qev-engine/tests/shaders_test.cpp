/*
 * Tests the four bind group layouts that the shader code creates on a device: the bindings each
 * one holds, their resources and stages, their shared label, and that a failure part way through
 * releases the layouts already made. It also checks that a readback completion callback sets the
 * finished bit for any map result and drops its share of the record once called.
 */
#include <gtest/gtest.h>

#include <thread>

#include "qev-engine/src/shaders.h"

namespace qev_engine {
namespace {

using namespace gpu;

// Lists the binding numbers of a layout in entry order.
std::vector<std::uint32_t> bindings(const BindGroupLayout& l) {
  std::vector<std::uint32_t> out;
  for (const auto& e : l.descriptor.entries) out.push_back(e.binding);
  return out;
}

TEST(ShaderLayouts, FourLayoutsInIndexOrder) {
  RecordingDevice device;
  auto layouts = make_shader_bind_group_layouts(device);
  EXPECT_EQ(bindings(*layouts[0]), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(bindings(*layouts[1]), (std::vector<std::uint32_t>{0, 1}));
  // Layout 2 has no binding 1, so its textures sit at 3 to 6, after the sampler at 2.
  EXPECT_EQ(bindings(*layouts[2]), (std::vector<std::uint32_t>{0, 2, 3, 4, 5, 6}));
  EXPECT_EQ(bindings(*layouts[3]), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  // The device made exactly four layouts, in index order, and holds them only weakly.
  ASSERT_EQ(device.made().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(device.made()[i].lock(), layouts[i]);
    EXPECT_EQ(layouts[i]->descriptor.label, "qev shader");
  }
}

// Binding 0 is always a uniform buffer seen by the vertex and fragment stages, and any binding 2
// is a filtering fragment sampler. Float textures are fragment-only and sit in 3 to 6, with either
// four or none per layout.
TEST(ShaderLayouts, ResourcesAndStagesPerBinding) {
  RecordingDevice device;
  auto layouts = make_shader_bind_group_layouts(device);
  const BindGroupLayoutEntry uniform0{0, kVertex | kFragment, UniformBufferBinding{}, std::nullopt};
  const BindGroupLayoutEntry sampler{2, kFragment, FilteringSamplerBinding{}, std::nullopt};
  for (const auto& l : layouts) {
    EXPECT_EQ(l->descriptor.entries.front(), uniform0);
    int textures = 0;
    for (const auto& e : l->descriptor.entries) {
      EXPECT_FALSE(e.count);
      if (e.binding == 1) {
        EXPECT_EQ(e.resource, BindingResource{UniformBufferBinding{}});
      }
      if (e.binding == 2) {
        EXPECT_EQ(e, sampler);
      }
      if (std::holds_alternative<FloatTextureBinding>(e.resource)) {
        ++textures;
        EXPECT_EQ(e.visibility, std::uint32_t(kFragment));
        EXPECT_GE(e.binding, 3u);
        EXPECT_LE(e.binding, 6u);
      }
    }
    EXPECT_TRUE(textures == 0 || textures == 4);
  }
}

// The device throws on its third layout. The two made before it must have no owner left once the
// exception has passed out of make_shader_bind_group_layouts.
TEST(ShaderLayouts, AFailedLayoutReleasesTheOthers) {
  struct Failing : Device {
    std::vector<std::weak_ptr<BindGroupLayout>> made;
    std::shared_ptr<BindGroupLayout> create_bind_group_layout(const BindGroupLayoutDescriptor& d) override {
      if (made.size() == 2) throw std::runtime_error("device lost");
      auto l = std::make_shared<BindGroupLayout>(BindGroupLayout{d});
      made.push_back(l);
      return l;
    }
  } device;
  EXPECT_THROW(make_shader_bind_group_layouts(device), std::runtime_error);
  for (const auto& w : device.made) EXPECT_TRUE(w.expired());
}

// The status ends as the result with bit 2 set, whichever thread calls the callback. For example,
// 0 becomes 2, 4 becomes 6, and 255 stays 255.
TEST(Readback, FinishedBitWhateverTheResult) {
  for (std::uint8_t result : {0, 1, 4, 5, 255}) {
    auto record = std::make_shared<ReadbackCompletion>();
    auto done = readback_map_done(record);
    // The callback holds one share of the record until it is called.
    EXPECT_EQ(record.use_count(), 2);
    std::thread([&] { done(result); }).join();
    EXPECT_EQ(record->status.load(), std::uint8_t(result | 2));
    EXPECT_EQ(record.use_count(), 1);  // its share went with the call
  }
}

}  // namespace
}  // namespace qev_engine
