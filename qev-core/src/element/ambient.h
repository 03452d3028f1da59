// The ambient environment of a window as reactive values: one signal holding the whole
// record and fourteen memos, one per field group, so that a component re-runs only when the
// part it reads changes. Also the element environment of a new window and the release of
// its runtime.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <tuple>

#include "qev-core/src/reactive/entry.h"
#include "qev-core/src/reactive/runtime.h"
#include "qev-core/src/reactive/slots.h"

namespace qev_core::element {

// A locale name of up to 15 bytes, held inline.
struct Locale {
  std::array<char, 15> bytes{};
  std::uint8_t length = 0;
  static Locale from(std::string_view text);
  std::string_view text() const { return {bytes.data(), length}; }
  bool operator==(const Locale& o) const { return text() == o.text(); }
};

enum class Platform : std::uint8_t { Ios = 0, Android = 1, Macos = 2, Windows = 3, Linux = 4, Web = 5 };

struct Environment {
  std::array<float, 4> safe_area_insets{};
  std::array<float, 4> title_bar_area{};
  Locale locale = Locale::from("en-US");
  std::array<float, 2> window_size{};
  float keyboard_height = 0;
  float keyboard_duration = 250.0f;
  float text_scale = 1.0f;
  float pixel_scale = 1.0f;
  std::array<std::uint16_t, 2> os_version{};
  Platform platform = Platform::Ios;
  std::uint8_t platform_variant = 0;  // for web: 4 is a desktop browser
  std::uint8_t app_state = 0;
  bool dark = false;
  bool right_to_left = false;
  bool reduce_motion = false;
  bool screen_reader = false;
  bool web_command_key = false;
  std::uint8_t extra_byte = 0;
  bool screen_color_picking = false;
  std::array<std::uint8_t, 3> extra_bytes{};
  bool operator==(const Environment&) const = default;
};

Environment environment_default();

namespace detail {
template <auto Member>
struct EnvPiece {
  template <class E>
  static auto get(const E& e) {
    return e.*Member;
  }
};
}  // namespace detail

// The memos, in the order the slot holds them.
using EnvironmentPieces =
    std::tuple<detail::EnvPiece<&Environment::window_size>, detail::EnvPiece<&Environment::safe_area_insets>,
               detail::EnvPiece<&Environment::title_bar_area>, detail::EnvPiece<&Environment::keyboard_height>,
               detail::EnvPiece<&Environment::keyboard_duration>, detail::EnvPiece<&Environment::dark>,
               detail::EnvPiece<&Environment::text_scale>, detail::EnvPiece<&Environment::right_to_left>,
               detail::EnvPiece<&Environment::reduce_motion>, detail::EnvPiece<&Environment::screen_reader>,
               detail::EnvPiece<&Environment::pixel_scale>, detail::EnvPiece<&Environment::locale>,
               detail::EnvPiece<&Environment::app_state>, detail::EnvPiece<&Environment::screen_color_picking>>;
static_assert(std::tuple_size_v<EnvironmentPieces> == 14);

template <std::size_t I>
using EnvironmentPieceType = decltype(std::tuple_element_t<I, EnvironmentPieces>::get(std::declval<Environment>()));

inline constexpr std::string_view kEnvironmentBeforeComponents = "the core sets the environment before components run";

// The first call creates the signal and the memos (no owner, one batch); later calls write
// the signal, and only the memos whose group changed notify their readers.
void set_environment(reactive::ReactiveRuntime& rt, const Environment& environment);

// Memo I's value, read with tracking (or not), on the installed runtime.
reactive::NodeHandle environment_memo_handle(std::size_t i);
template <std::size_t I>
EnvironmentPieceType<I> environment_piece(bool track = true) {
  reactive::NodeHandle h = environment_memo_handle(I);
  std::uint32_t index = reactive::reactive_node_expect_alive(h, reactive::kMemo);
  auto type = reactive::type_id<EnvironmentPieceType<I>>();
  reactive::Value v =
      track ? reactive::reactive_read_typed(index, true, type) : reactive::reactive_read_refreshed(index, type);
  return *v.get<EnvironmentPieceType<I>>();
}

// The whole record, read untracked.
Environment environment_untracked();
bool environment_is_apple_platform();
bool environment_test_kind();

// The engine-side services of a window: its own runtime, its executor, its theme tokens.
struct ElementEnvironment {
  std::unique_ptr<reactive::ReactiveRuntime> runtime;
  std::shared_ptr<reactive::TaskExecutor> executor;
  core::SharedThemeTokenSet theme_tokens;
  ElementEnvironment() = default;
  ElementEnvironment(ElementEnvironment&&) = default;
  ElementEnvironment& operator=(ElementEnvironment&&) = default;
  ~ElementEnvironment();
};

// Runs queued tasks when asked to (the engine turn drives it).
class QueuedExecutor final : public reactive::TaskExecutor {
 public:
  void spawn(std::function<void()> task) override { tasks_.push_back(std::move(task)); }
  // Runs the tasks queued so far (and those they queue); the number run.
  std::size_t run_queued();

 private:
  std::vector<std::function<void()>> tasks_;
};

ElementEnvironment element_environment_new(float width, float height);

// Releases every node of the runtime (values, computations, contexts; cleanups dropped
// unrun) with it installed, then the runtime and its slots.
void reactive_runtime_release(std::unique_ptr<reactive::ReactiveRuntime> rt);

}  // namespace qev_core::element
