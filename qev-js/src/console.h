// The first globals of a context (console, chunk imports, If, Each, the timer functions,
// the clock globals under a virtual clock) and the texts made of script values.
#pragma once

#include <quickjs_2021_03_27/quickjs.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qev_js {

// Installs console, the chunk import function, If, Each and the six timer functions.
bool install_base_globals(JSContext* ctx);
// With a virtual clock on this thread: `performance` and a `Date` that follow it.
bool install_virtual_clock_globals(JSContext* ctx);

// The console text of a value.
void console_append_value(JSContext* ctx, JSValueConst v, std::string& out);
// The text of a thrown value (host error reports).
std::string thrown_value_text(JSContext* ctx, JSValueConst v);
// A timer id from a script value: 1 to 4294967295, or none.
std::optional<uint32_t> timer_id_from_js(JSContext* ctx, std::optional<JSValueConst> v);

// Unicode white space removed from the end.
void trim_end_unicode_space(std::string& s);

}  // namespace qev_js
