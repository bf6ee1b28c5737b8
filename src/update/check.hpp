// The update check's pieces of the updater facility: the endpoint's placeholders, the
// semantic-version order, and the reading of the update manifest.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/update/updater.hpp"

namespace zorl_cli::update {

// Replaces "{{current_version}}", "{{target}}", "{{arch}}", "{{bundle_type}}" (and their
// percent-encoded forms) by the running version (control characters and "+"
// percent-encoded), "windows", "x86_64" and the package kind.
std::string expand_endpoint(std::string_view endpoint, std::string_view current_version,
                            std::string_view bundle_type);

// Semantic-version order of two version texts: major, minor, patch as numbers, then the
// pre-release part (a version with one is lower), then build metadata. Negative, zero or
// positive; none when either is not a semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Reads a manifest body: the release when its version is greater than `current_version`,
// none when it is not; a failure text when the body is no valid manifest or, for a newer
// release, no platform entry, address or signature is found.
std::expected<std::optional<Release>, std::string> read_manifest(std::string_view body,
                                                                 std::string_view current_version,
                                                                 std::string_view bundle_type);

}  // namespace zorl_cli::update
