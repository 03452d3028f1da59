// Random bytes from the operating system, for the crypto globals and blob addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qev_js::standard {

// Fills `out` from the system's random source; false, with errno set, when it fails.
bool fill_random(uint8_t* out, size_t n);
// A version 4 UUID in its lower-case text form; empty when the random source fails.
std::string random_uuid();

}  // namespace qev_js::standard
