// The PowerShell command forms that the updater sends and that this layer's program in
// place of PowerShell (winlayer/tools) carries out. Paths and addresses travel in the
// environment variables named here, never inside the command text.
#pragma once

#include <string_view>

namespace winlayer::powershell {

inline constexpr std::string_view kUrlVariable = "QEV_UPDATE_URL";
inline constexpr std::string_view kZipVariable = "QEV_UPDATE_ZIP";
inline constexpr std::string_view kToVariable = "QEV_UPDATE_TO";

// Fetches QEV_UPDATE_URL into the file QEV_UPDATE_TO.
inline constexpr std::string_view kDownloadCommand =
    "$ProgressPreference = 'SilentlyContinue'; Invoke-WebRequest -UseBasicParsing -Uri "
    "$env:QEV_UPDATE_URL -OutFile $env:QEV_UPDATE_TO";
// Unpacks the zip QEV_UPDATE_ZIP into the folder QEV_UPDATE_TO.
inline constexpr std::string_view kExpandCommand =
    "Expand-Archive -LiteralPath $env:QEV_UPDATE_ZIP -DestinationPath $env:QEV_UPDATE_TO -Force";

// The swap script, run with -File and the parameters -WaitPid, -New, -Target and -Exe.
inline constexpr std::string_view kSwapScriptName = "update-swap.ps1";

}  // namespace winlayer::powershell
