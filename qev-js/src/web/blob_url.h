// The process-wide registry of "blob:" addresses: each names the data of one Blob until
// it is revoked. Readers may sit on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qev-js/src/web/blob.h"

namespace qev_js::web {

// Registers `data` under a new address "blob:" + origin + "/" + a random UUID ("null" as
// the origin when it is empty); none when the system's random source fails.
std::optional<std::string> blob_url_register(BlobData data, std::string_view origin);
// Forgets the address; true when it was registered.
bool blob_url_revoke(std::string_view url);
// The data registered under `url`: only text longer than 5 bytes that begins with
// "blob:" and names a registered blob answers.
std::optional<BlobData> blob_url_lookup(std::string_view url);

}  // namespace qev_js::web
