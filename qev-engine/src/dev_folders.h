// The app's development folders, handed to the script host at its start.
#pragma once

#include <filesystem>
#include <optional>

namespace qev_engine {

struct AppBundle;

// The canonical form of an absolute path naming an existing folder.
std::optional<std::filesystem::path> existing_folder(const std::optional<std::filesystem::path>& p);

struct DevFolders {
  std::optional<std::filesystem::path> dev_app_folder;
  std::optional<std::filesystem::path> home_folder;
};
DevFolders dev_folders(const AppBundle& app);

}  // namespace qev_engine
