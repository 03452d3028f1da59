// Texts of operating-system errors, in the one form every message uses.
#pragma once

#include <string>

namespace winlayer {

// "No such file or directory (os error 2)"
std::string os_error_text(int code);
// The same for the calling thread's errno.
std::string last_os_error_text();

}  // namespace winlayer
