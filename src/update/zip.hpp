// Reading the installer out of a ZIP update package: the central directory is read here,
// the one member inflated with zlib.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zorl_cli::update {

struct ZipMember {
    std::string name;  // as stored in the archive
    std::vector<std::uint8_t> data;
};

// The first member whose name ends in ".exe" or ".msi" (any case), stored or deflated,
// its size and CRC-32 checked; members larger than `max_size` are refused. A failure text
// when the archive is damaged, uses ZIP64 or encryption, or holds no such member.
std::expected<ZipMember, std::string> extract_installer(std::span<const std::uint8_t> zip,
                                                        std::uint64_t max_size);

}  // namespace zorl_cli::update
