// The updater facility's download of a release: the package over HTTPS, collected in
// memory (up to the size limit) and verified against the release's minisign signature
// before it is handed back.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "src/update/updater.hpp"

namespace zorl_cli::update {

// The percent of a download: 0 when the total is 0, otherwise the largest whole number not
// above min(downloaded, total) / total × 100.
double download_percent(std::uint64_t downloaded, std::uint64_t total);

// GET the release's address (HTTPS only, Accept "application/octet-stream"); calls
// `on_chunk` for each chunk before keeping it. A status outside 200 to 299 fails with
// "Download request failed with status: {}"; a package over the size limit, announced or
// received, and a signature that does not verify with the settings' key fail too.
std::expected<std::vector<std::uint8_t>, std::string> fetch_package(const UpdaterSettings& settings,
                                                                    const Release& release,
                                                                    const ChunkCallback& on_chunk);

}  // namespace zorl_cli::update
