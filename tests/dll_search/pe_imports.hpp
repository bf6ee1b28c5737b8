// The libraries a Windows program names in its import tables, and the resources it carries,
// read from the file itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorl::test {

struct ImageImports {
    std::vector<std::string> imports;  // the import directory's library names, in file order
    std::vector<std::string> delayed;  // the delay-load directory's library names
};

// The library names of a PE image (PE32 or PE32+) held in `image`; an error text when the
// bytes are not a well-formed image or a table points outside them.
std::expected<ImageImports, std::string> read_imports(std::span<const std::uint8_t> image);

// The same for the file at `path`.
std::expected<ImageImports, std::string> read_imports(const std::filesystem::path& path);

// The bytes of the resource of numeric type `type` and numeric name `id` in a PE image (its
// first language when there are several), found by walking the resource directory; none when
// the image has no such resource, an error text when the directory is not well-formed.
std::expected<std::optional<std::string>, std::string> read_resource(
    std::span<const std::uint8_t> image, std::uint32_t type, std::uint32_t id);

// The same for the file at `path`.
std::expected<std::optional<std::string>, std::string> read_resource(
    const std::filesystem::path& path, std::uint32_t type, std::uint32_t id);

}  // namespace zorl::test
