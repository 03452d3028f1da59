/*
 * Holds a window's environment in one reactive signal, from which one memo per field group is
 * derived. Each memo copies out its field and compares it with typed equality, so only readers of
 * a changed group re-run. The first set_environment call builds the signal and the memos and
 * stores their handles in the runtime's core slots; later calls only write the signal. Readers
 * fetch handles from that slot and fail fatally when it is empty. A window's runtime is also
 * created here with a queued executor, and a runtime is torn down node by node.
 */
#include "qev-core/src/element/ambient.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "qev-core/src/reactive/equality.h"
#include "qev-core/src/reactive/scope.h"
#include "qev-core/src/reactive/signal.h"
#include "winlayer/src/fatal.h"

namespace qev_core::element {

using namespace qev_core::reactive;

namespace {

template <std::size_t I>
class PieceCompute final : public Compute {
 public:
  explicit PieceCompute(NodeHandle signal) : signal_(signal) {}
  // Reads the whole environment with tracking, so the memo depends on the signal, then copies out
  // field I.
  Value run(const Value&) override {
    std::uint32_t index = reactive_node_expect_alive(signal_, kSignal);
    Value whole = reactive_read_typed(index, true, type_id<Environment>());
    return Value::of(std::tuple_element_t<I, EnvironmentPieces>::get(*whole.get<Environment>()));
  }

 private:
  NodeHandle signal_;
};

template <std::size_t... I>
std::array<NodeHandle, sizeof...(I)> create_piece_memos(NodeHandle signal, std::index_sequence<I...>) {
  auto one = [&](auto tag) {
    constexpr std::size_t k = decltype(tag)::value;
    using T = EnvironmentPieceType<k>;
    std::uint32_t index = create_memo_node(std::make_shared<PieceCompute<k>>(signal), Value{},
                                           EqualityMode::Function, &typed_value_eq<T>);
    return NodeHandle{index, node_at(reactive_runtime_or_panic(), index).generation};
  };
  return {one(std::integral_constant<std::size_t, I>{})...};
}

const EnvironmentSignals& environment_slot(std::string_view missing) {
  const std::optional<EnvironmentSignals>& env = current_core_slots().environment;
  // An unset slot is fatal, and the caller's message becomes the error text.
  if (!env) winlayer::fatal(std::string(missing));
  return *env;
}

}  // namespace

Locale Locale::from(std::string_view text) {
  Locale l;
  // Texts longer than 15 bytes are cut to their first 15 bytes; "en-US" keeps length 5.
  l.length = static_cast<std::uint8_t>(std::min(text.size(), l.bytes.size()));
  std::memcpy(l.bytes.data(), text.data(), l.length);
  return l;
}

Environment environment_default() { return Environment{}; }

void set_environment(ReactiveRuntime& rt, const Environment& environment) {
  InstalledRuntime installed(rt);
  if (std::optional<EnvironmentSignals> env = core_slots(rt).environment) {
    std::uint32_t index = reactive_node_expect_alive(env->signal, kSignal);
    set_and_notify(index, Value::of(environment));
    return;
  }
  EnvironmentSignals made;
  run_under_owner(kNoNode, [&] {
    made.signal =
        create_signal_node(Value::of(environment), EqualityMode::Function, &typed_value_eq<Environment>);
    made.memos =
        create_piece_memos(made.signal, std::make_index_sequence<std::tuple_size_v<EnvironmentPieces>>{});
  }).take();
  // Memo i in the stored array matches element i of EnvironmentPieces, which
  // environment_memo_handle relies on.
  core_slots(rt).environment = made;
}

// at() throws std::out_of_range for an index of 14 or more.
NodeHandle environment_memo_handle(std::size_t i) { return environment_slot(kEnvironmentBeforeComponents).memos.at(i); }

Environment environment_untracked() {
  NodeHandle h = environment_slot(kNoEnvironment).signal;
  std::uint32_t index = reactive_node_expect_alive(h, kSignal);
  // Returns a copy, so later writes to the signal leave it unchanged.
  return *reactive_read_typed(index, false, type_id<Environment>()).get<Environment>();
}

// Web counts only when web_command_key is set; Android, Windows and Linux give false.
bool environment_is_apple_platform() {
  Environment e = environment_untracked();
  switch (e.platform) {
    case Platform::Ios:
    case Platform::Macos:
      return true;
    case Platform::Web:
      return e.web_command_key;
    default:
      return false;
  }
}

bool environment_test_kind() {
  Environment e = environment_untracked();
  switch (e.platform) {
    case Platform::Macos:
    case Platform::Windows:
    case Platform::Linux:
      return true;
    case Platform::Web:
      return e.platform_variant == 4;
    default:
      return false;
  }
}

std::size_t QueuedExecutor::run_queued() {
  std::size_t n = 0;
  while (!tasks_.empty()) {
    // Swapping the list out before running it lets tasks spawn new ones without disturbing the
    // batch being iterated. The outer loop then runs those too, so it returns only after a batch
    // queues nothing more.
    std::vector<std::function<void()>> batch = std::exchange(tasks_, {});
    for (auto& task : batch) {
      task();
      ++n;
    }
  }
  return n;
}

ElementEnvironment::~ElementEnvironment() {
  // A moved-from environment holds no runtime and releases nothing.
  if (runtime) reactive_runtime_release(std::move(runtime));
}

ElementEnvironment element_environment_new(float width, float height) {
  ElementEnvironment env;
  env.runtime = reactive_runtime_new();
  env.executor = std::make_shared<QueuedExecutor>();
  env.theme_tokens = std::make_shared<const core::ThemeTokenSet>();
  set_executor(*env.runtime, env.executor);
  Environment first = environment_default();
  // The window size is the only field that differs from the defaults.
  first.window_size = {width, height};
  set_environment(*env.runtime, first);
  set_theme_tokens(*env.runtime, env.theme_tokens);
  return env;
}

void reactive_runtime_release(std::unique_ptr<ReactiveRuntime> rt) {
  if (!rt) return;
  {
    InstalledRuntime installed(*rt);
    for (std::size_t i = 0; i < rt->nodes.size(); ++i) {
      // Slots that are already free are skipped.
      if (rt->nodes[i].kind == NodeKind::Free) continue;
      // Moving these into locals ends the node's resources at the close of each iteration, in
      // reverse of declaration: the context first, then the cleanups, the compute and the value.
      Value value = std::move(rt->nodes[i].value);
      ComputeFn compute = std::move(rt->nodes[i].compute);
      std::vector<OnceFn> cleanups = std::move(rt->nodes[i].cleanups);
      ContextRef context = std::move(rt->nodes[i].context);
      ReactiveNode& n = rt->nodes[i];
      n.equality = EqualityMode::SamePointer;
      n.equality_fn = nullptr;
      n.kind = NodeKind::Free;
      // Released here, in this order, with the runtime still installed; cleanups unrun.
    }
    // Commands and component states are also destroyed while the runtime is still installed.
    std::vector<RuntimeCommand> commands = std::move(rt->commands);
    auto states = std::move(rt->component_states);
    commands.clear();
    states.clear();
    core_slots_release(*rt);
  }
  // The runtime is destroyed only after the installed scope has closed.
  rt.reset();
}

}  // namespace qev_core::element
