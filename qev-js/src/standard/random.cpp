/*
 * Draws bytes from the kernel through getrandom and formats random UUIDs.
 */
#include "qev-js/src/standard/random.h"

#include <sys/random.h>

#include <cerrno>

namespace qev_js::standard {

bool fill_random(uint8_t* out, size_t n) {
  while (n > 0) {
    // Loops because getrandom can return fewer bytes than asked or be interrupted by a signal
    // (EINTR), which is retried.
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::string random_uuid() {
  uint8_t b[16];
  if (!fill_random(b, sizeof b)) return {};
  // Version nibble 4 and variant bits 10; dashes before bytes 4, 6, 8 and 10 make the 8-4-4-4-12
  // form.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace qev_js::standard
