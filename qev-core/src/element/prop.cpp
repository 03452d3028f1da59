/*
 * Builds the text for a prop of another type, and logs the fixed late-binding refusal at error
 * level.
 */
#include "qev-core/src/element/prop.h"

#include <fmt/format.h>

#include "winlayer/src/log.h"

namespace qev_core::element {

std::string prop_wrong_type_message(std::string_view name) { return fmt::format("`{}`: a value of another type", name); }

void log_late_binding() { QEV_LOG_IN(winlayer::log::Level::Error, "js", "qev_core::element::prop", "{}", kLateBinding); }

}  // namespace qev_core::element
