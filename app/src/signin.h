// Sign-in through the system browser: a listener on 127.0.0.1 waits for the redirect that
// carries "code" or "error", answers the browser with a small page and hands the code on.
// A generation counter makes a running wait stale when a sign-in is started again or
// cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "winlayer/src/process.h"
#include "winlayer/src/result.h"

namespace app::signin {

inline constexpr std::string_view kStuck = "The sign-in is stuck. Restart the app.";
inline constexpr std::string_view kNotStarted = "No sign-in was started.";
inline constexpr std::string_view kStopped = "The sign-in was stopped.";
inline constexpr std::string_view kTimedOut = "The sign-in timed out. Try again.";
inline constexpr std::chrono::milliseconds kPollInterval{50};
inline constexpr std::chrono::seconds kReadTimeout{5};

struct Code {
  std::string code;
};
struct Refused {
  std::string message;
};
struct NotCallback {};
using SignInCallback = std::variant<Code, Refused, NotCallback>;

extern const std::string_view kSuccessPage;

winlayer::Result<winlayer::Fd, std::string> bind_sign_in_listener();
winlayer::Result<std::uint16_t, std::string> start_sign_in();
void cancel_sign_in();
winlayer::Result<std::pair<winlayer::Fd, std::uint64_t>, std::string> take_sign_in_listener();
// Blocks; runs on a worker thread.
winlayer::Result<std::string, std::string> wait_for_sign_in_code(const winlayer::Fd& listener,
                                                                 std::uint64_t generation,
                                                                 std::chrono::nanoseconds timeout);
SignInCallback answer_sign_in_connection(winlayer::Fd connection);
SignInCallback parse_sign_in_request_line(std::string_view line);
std::optional<std::string> query_value(std::string_view query, std::string_view name);
// The exact bytes sent for a callback result.
std::string sign_in_answer(const SignInCallback& callback);

}  // namespace app::signin
