// Small hand-made PE32+ images for the reader's own tests: the headers and one section at RVA
// 0x1000 (file offset 0x200, 0x400 bytes), into which each test writes the tables it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zorl::test::pe_image {

constexpr std::uint32_t section_rva = 0x1000;
constexpr std::size_t section_file = 0x200;
constexpr std::size_t section_size = 0x400;
constexpr std::size_t optional_header = 0x58;

// The data directory entry `index` of the optional header (1 imports, 2 resources, 13 delay
// imports).
constexpr std::size_t directory_entry(std::size_t index) {
    return optional_header + 112 + index * 8;
}

template <typename T>
void put(std::vector<std::uint8_t>& image, std::size_t at, T value) {
    std::memcpy(image.data() + at, &value, sizeof value);
}

// An x86-64 image of the headers and the one section, which is all zeros.
inline std::vector<std::uint8_t> one_section_image() {
    std::vector<std::uint8_t> image(section_file + section_size, 0);
    put<std::uint16_t>(image, 0, 0x5A4D);
    put<std::uint32_t>(image, 0x3C, 0x40);
    put<std::uint32_t>(image, 0x40, 0x00004550);
    put<std::uint16_t>(image, 0x44, 0x8664);  // machine
    put<std::uint16_t>(image, 0x46, 1);       // sections
    put<std::uint16_t>(image, 0x54, 240);     // optional header size
    put<std::uint16_t>(image, optional_header, 0x20B);
    put<std::uint32_t>(image, optional_header + 108, 16);
    const std::size_t section = optional_header + 240;
    put<std::uint32_t>(image, section + 8, section_size);
    put<std::uint32_t>(image, section + 12, section_rva);
    put<std::uint32_t>(image, section + 16, section_size);
    put<std::uint32_t>(image, section + 20, section_file);
    return image;
}

}  // namespace zorl::test::pe_image
