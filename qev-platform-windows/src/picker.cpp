/*
 * Backs the file and folder pickers. show_pick_dialog fails in every case, and pick_values turns
 * picked paths into a JSON array of strings. start_pick hands the request record to
 * app::picker_thread_main on a new `qev-picker` thread.
 */
#include "qev-platform-windows/src/picker.h"

#include <memory>

#include "qev-platform-windows/src/app.h"

namespace qev_platform_windows::picker {

winlayer::Result<std::vector<std::filesystem::path>, std::string> show_pick_dialog(const PickRequest&) {
  return winlayer::err(std::string("no file dialog can be shown without a display"));
}

nlohmann::json pick_values(const std::vector<std::filesystem::path>& paths, const PickRequest&) {
  nlohmann::json out = nlohmann::json::array();
  // Each path becomes one string, in input order. The folders and multiple flags do not change the
  // result, and an empty list gives [].
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

winlayer::Result<winlayer::NamedThread, std::string> start_pick(PickRequestRecord record) {
  auto shared = std::make_shared<PickRequestRecord>(std::move(record));
  return winlayer::NamedThread::spawn("qev-picker", winlayer::kDefaultStack,
                                      [shared] { app::picker_thread_main(std::move(*shared)); });
}

}  // namespace qev_platform_windows::picker
