/*
 * Carries out a script's file request off the UI thread. perform_file_request refuses every action
 * with an error that names the action. start_file_request hands the whole record to
 * app::paths_thread_main on a new `qev-paths` thread.
 */
#include "qev-platform-windows/src/file_requests.h"

#include <memory>

#include "qev-platform-windows/src/app.h"

namespace qev_platform_windows::file_requests {

winlayer::Result<nlohmann::json, std::string> perform_file_request(std::uint32_t, winlayer::Hwnd,
                                                                   const FileRequest& request) {
  // Open and Reveal get their own verbs, and any other action reads as moving to the trash; for
  // example, Reveal gives "revealing files is not available on this platform".
  const char* what = request.action == FileAction::Open     ? "opening"
                     : request.action == FileAction::Reveal ? "revealing"
                                                            : "moving to the trash";
  return winlayer::err(std::string(what) + " files is not available on this platform");
}

winlayer::Result<winlayer::NamedThread, std::string> start_file_request(FileRequestRecord record) {
  // The record sits behind a shared_ptr so the thread lambda can capture it by copy; the thread
  // body then moves the record out.
  auto shared = std::make_shared<FileRequestRecord>(std::move(record));
  return winlayer::NamedThread::spawn("qev-paths", winlayer::kDefaultStack,
                                      [shared] { app::paths_thread_main(std::move(*shared)); });
}

}  // namespace qev_platform_windows::file_requests
