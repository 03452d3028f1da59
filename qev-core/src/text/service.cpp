/*
 * Builds the engine thread's text service and measures single lines of text. measure_text rejects
 * empty text and bad sizes and clamps large ones. It then calls
 * measure_string_keeping_trailing_space, which uses ends_in_horizontal_white_space to choose
 * between a direct measure and a measure through an appended "x" whose own width is subtracted.
 */
#include "qev-core/src/text/service.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "winlayer/src/fatal.h"

namespace qev_core::text {

std::shared_ptr<TextService> text_service_new(std::shared_ptr<const void> font_source, const void* pointer) {
  auto factory = winlayer::TextFactory::create();
  // Does not return on failure, so past this line the factory is always present.
  if (!factory) winlayer::fatal("the text factory could not be created: " + factory.error());
  auto service = std::make_shared<TextService>();
  service->system.factory = std::move(factory).value();
  // The fonts come from the factory, so the factory must be stored first.
  service->system.fonts = service->system.factory->system_font_collection();
  service->font_source = std::move(font_source);
  service->pointer = pointer;
  return service;
}

TextSize measure_string(const TextSystem& system, const TextStyle& style, std::string_view text) {
  // The factory measures a size that is not a positive number as nothing.
  auto line = system.factory->measure_line(system.fonts, style.family, style.size, text);
  // Each side is rounded up on its own; for example, 12.2 becomes 13.
  return {std::ceil(line.width), std::ceil(line.height)};
}

bool ends_in_horizontal_white_space(std::string_view text) {
  if (text.empty()) return false;
  // A UTF-8 character is at most four bytes: the tail is all the decoder needs.
  auto tail = text.substr(text.size() - std::min<std::size_t>(text.size(), 4));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(tail.data());
  // U8_PREV steps back one character from index `at`, never below 0, and leaves `c` negative on a
  // malformed sequence.
  std::int32_t at = static_cast<std::int32_t>(tail.size());
  UChar32 c = 0;
  U8_PREV(bytes, 0, at, c);
  if (c < 0) return false;  // an invalid sequence
  if (c == 0x09 || c == 0x20) return true;
  // Line-breaking characters are excluded here, because u_isUWhiteSpace would count them as white
  // space.
  if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) return false;
  return u_isUWhiteSpace(c);
}

TextSize measure_string_keeping_trailing_space(const TextSystem& system, const TextStyle& style,
                                               std::string_view text) {
  if (!ends_in_horizontal_white_space(text)) return measure_string(system, style, text);
  // An owned copy is needed so that the 'x' can be appended.
  std::string with_x(text);
  with_x += 'x';
  auto both = measure_string(system, style, with_x);
  auto x = measure_string(system, style, "x");
  // Both measures are rounded up separately, so the difference can be off by about one DIP. The
  // max keeps it from going below 0.
  return {std::max(0.0f, both.width - x.width), both.height};
}

TextSize measure_text(const TextService& service, std::string_view text, double size) {
  if (text.empty()) return {};
  // NaN, infinities, zero and negatives measure (0, 0).
  if (!std::isfinite(size) || size <= 0) return {};
  TextStyle style;
  // The size is clamped in double before being narrowed to float.
  style.size = static_cast<float>(std::min(size, double(winlayer::kLargestTextSize)));
  return measure_string_keeping_trailing_space(service.system, style, text);
}

}  // namespace qev_core::text
