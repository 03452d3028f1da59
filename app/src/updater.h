// The updater: the running version, whether this is the installed copy, and installing a
// release zip whose SHA-256 is checked before a script swaps the install folder once the
// application has quit.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "winlayer/src/result.h"

namespace app::updater {

namespace fs = std::filesystem;

// The program's file name: it marks the installed copy, is looked for inside an update and
// is what the swap script starts.
inline constexpr std::string_view kExecutableName = "mirvex";

// The application's own app.json, built into the program.
extern const std::string_view kAppDescription;
// The text of update-swap.ps1.
extern const std::string_view kSwapScript;

std::string app_version();
// The "version" string of an application description; empty when there is none.
std::string version_of(std::string_view description);

bool is_installed_app();
bool is_installed_executable(const fs::path& executable);

using Environment = std::vector<std::pair<std::string, std::string>>;

// `powershell` is none when no PowerShell was found.
winlayer::Result<void, std::string> run_powershell(const std::optional<fs::path>& powershell,
                                                   std::string_view command,
                                                   const Environment& environment);
winlayer::Result<void, std::string> download_update(const std::optional<fs::path>& powershell,
                                                    std::string_view url, const fs::path& zip);
winlayer::Result<std::string, std::string> sha256_file(const fs::path& path);
// Same length, equal byte for byte with A-Z taken as a-z.
bool digest_matches(std::string_view computed, std::string_view expected);
winlayer::Result<fs::path, std::string> verify_and_unpack_update(
    const std::optional<fs::path>& powershell, const fs::path& zip, std::string_view expected,
    const fs::path& stage);
std::optional<fs::path> find_app_folder(const fs::path& folder);
winlayer::Result<fs::path, std::string> write_swap_script(const fs::path& folder);

struct Command {
  fs::path program;
  std::vector<std::string> arguments;
};
Command swap_command(const fs::path& powershell, const fs::path& script, pid_t pid,
                     const fs::path& new_app, const fs::path& install_folder,
                     std::string_view executable);

// What an install needs to know of the running program.
struct InstallContext {
  fs::path executable;
  pid_t pid = 0;  // the process the swap waits for
  std::optional<fs::path> powershell;
};

// Updater.install for this process.
winlayer::Result<void, std::string> install_update(std::string_view url, std::string_view sha256);
winlayer::Result<void, std::string> install_update_in(const InstallContext& context,
                                                      std::string_view url,
                                                      std::string_view sha256);

}  // namespace app::updater
