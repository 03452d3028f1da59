// What the program in place of PowerShell does for each command form of
// winlayer/src/powershell.h: an https download with the certificate verified, unpacking
// a zip confined to its destination, and the swap script's steps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "winlayer/src/result.h"

namespace winlayer::powershell {

// https only, also after redirects. The certificate is checked against the system's
// authorities, or against the bundle that SSL_CERT_FILE names.
Result<void, std::string> download(std::string_view url, const std::filesystem::path& to);

// Unpacks into `destination` (created when missing, files replaced). Entries with an
// absolute path or a ".." part, and links that point out of the destination, are refused.
Result<void, std::string> expand_archive(const std::filesystem::path& zip,
                                         const std::filesystem::path& destination);

struct SwapParams {
  pid_t wait_pid = 0;
  std::filesystem::path new_folder;
  std::filesystem::path target;
  std::string exe;
};

struct SwapTiming {
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds retry_pause{500};
  int attempts = 21;
};

// Waits for `wait_pid` to end, moves `target` aside to "<target>.old", moves the new folder
// into its place (putting the old one back when that fails), deletes the backup and starts
// `exe` from the target folder, detached.
Result<void, std::string> swap(const SwapParams& params, const SwapTiming& timing = {});

// The program's entry: argv as PowerShell would receive it.
int run(int argc, char** argv);

}  // namespace winlayer::powershell
