// The per-user folders that the program names by their Windows variables, with the XDG
// folders standing in when those are unset.
#pragma once

#include <filesystem>

namespace winlayer {

// USERPROFILE, else HOME; empty when neither is set.
std::filesystem::path home_folder();
// LOCALAPPDATA, else XDG_CACHE_HOME, else the home folder's ".cache".
std::filesystem::path local_app_data();
// APPDATA, else XDG_DATA_HOME, else the home folder's ".local/share"; empty when none of
// them is given.
std::filesystem::path roaming_app_data();

}  // namespace winlayer
