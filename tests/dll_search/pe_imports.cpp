/*
 * Reads the imported library names and single resources out of a PE image held in memory, without
 * loading it. parse() checks the headers, fills a Reader with the section table and picks out
 * three data directories; names() and resource_table() then follow RVAs through that Reader. Reads
 * at an offset or RVA taken from the image are checked against the file or its sections, and a bad
 * one comes back as an error text. The path overloads read the whole file first and pass its bytes
 * to the span overloads.
 */
#include "tests/dll_search/pe_imports.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/file.hpp"

namespace zorl::test {
namespace {

// Positions in the optional header's array of data directories, fixed by the PE format.
constexpr std::uint32_t import_directory = 1;
constexpr std::uint32_t resource_directory = 2;
constexpr std::uint32_t delay_import_directory = 13;
constexpr std::size_t import_descriptor_size = 20;  // IMAGE_IMPORT_DESCRIPTOR
constexpr std::size_t delay_descriptor_size = 32;   // IMAGE_DELAYLOAD_DESCRIPTOR
constexpr std::size_t section_header_size = 40;     // IMAGE_SECTION_HEADER
constexpr std::size_t max_libraries = 4096;         // a table longer than this is not real
constexpr std::uint32_t resource_table_size = 16;   // IMAGE_RESOURCE_DIRECTORY
constexpr std::uint32_t resource_entry_size = 8;    // IMAGE_RESOURCE_DIRECTORY_ENTRY
constexpr std::uint32_t resource_high_bit = 0x80000000u;  // a name, or a table below

// Maps a range of RVAs to a range of the file. As size is the larger of the two sizes, raw_size
// never exceeds it; RVAs between the two belong to the section but have no bytes in the file.
struct Section {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;  // the larger of the virtual and the raw size
    std::uint32_t raw_offset = 0;
    std::uint32_t raw_size = 0;
};

// Bounds-checked access to the image by file offset or by RVA. It holds a view and not a copy, so
// the caller's bytes must outlive it. Lookups by RVA find nothing until parse() has filled
// sections_.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    template <typename T>
    std::optional<T> at(std::uint64_t offset) const {
        // The first test keeps the subtraction in the second from wrapping. Written as offset +
        // sizeof(T), the sum could itself overflow for a huge offset.
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return std::nullopt;
        T value;
        // memcpy because a field may lie at an unaligned address. The bytes are taken in the
        // host's order, which has to be little-endian like the format.
        std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        return value;
    }

    // The file offset of `rva`, when a section holds it in the file.
    std::optional<std::uint64_t> offset_of(std::uint32_t rva) const {
        for (const auto& s : sections_) {
            // The first section that covers the RVA decides. With a section at RVA 0x1000 stored
            // at file offset 0x200, RVA 0x1010 gives within = 0x10 and file offset 0x210.
            if (rva < s.rva || rva - s.rva >= s.size) continue;
            const std::uint32_t within = rva - s.rva;
            if (within >= s.raw_size) return std::nullopt;  // in the section's zero-filled tail
            return std::uint64_t{s.raw_offset} + within;
        }
        return std::nullopt;
    }

    // The `size` bytes at `rva`, when one section holds all of them in the file.
    std::optional<std::span<const std::uint8_t>> bytes_at(std::uint32_t rva,
                                                          std::uint32_t size) const {
        for (const auto& s : sections_) {
            if (rva < s.rva || rva - s.rva >= s.size) continue;
            const std::uint32_t within = rva - s.rva;
            // All of the range must be stored in the file. With raw_size 0x400 and within 0x3F0,
            // 16 bytes pass and 17 do not. The subspan below then stays inside the image, because
            // parse() has checked the section's raw range against the file's size.
            if (within > s.raw_size || s.raw_size - within < size) return std::nullopt;
            return bytes_.subspan(std::size_t{s.raw_offset} + within, size);
        }
        return std::nullopt;
    }

    // The NUL-terminated text at `rva`.
    std::optional<std::string> text_at(std::uint32_t rva) const {
        const auto offset = offset_of(rva);
        if (!offset) return std::nullopt;
        std::string out;
        // Only the start is looked up in the sections; from there the scan is bounded by the end
        // of the file and by the length limit.
        for (std::uint64_t i = *offset; i < bytes_.size(); ++i) {
            if (bytes_[i] == 0) return out;
            // Tested after the NUL, so a text of exactly 512 characters is still accepted and a
            // 513th character makes it unreadable.
            if (out.size() >= 512) return std::nullopt;
            out += static_cast<char>(bytes_[i]);
        }
        return std::nullopt;
    }

    // Filled by parse(), in the order of the section table.
    std::vector<Section> sections_;

  private:
    std::span<const std::uint8_t> bytes_;
};

// An rva of 0 stands for a directory that the image does not have.
struct Directory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

// The names of one table of descriptors of `stride` bytes whose name's RVA lies at
// `name_field`; the table ends at a descriptor whose name is 0.
std::expected<std::vector<std::string>, std::string> names(const Reader& r, Directory dir,
                                                           std::size_t stride,
                                                           std::size_t name_field,
                                                           const char* what) {
    std::vector<std::string> out;
    // An image without this table is well formed and simply names no library.
    if (dir.rva == 0) return out;
    const auto start = r.offset_of(dir.rva);
    if (!start) return std::unexpected(fmt::format("{} table lies outside the sections", what));
    for (std::size_t i = 0;; ++i) {
        // The loop has no count to go by, so this bounds a table without an end. The check
        // precedes the read: 4095 names and an end descriptor pass, while 4096 names fail even if
        // the end follows.
        if (i >= max_libraries) return std::unexpected(fmt::format("{} table never ends", what));
        // The RVA is resolved once, for the table's start; later descriptors are taken from
        // consecutive file offsets.
        const std::uint64_t at = *start + i * stride;
        const auto name = r.at<std::uint32_t>(at + name_field);
        // The descriptor's last byte is probed too, so one cut off after its name field is
        // refused, the ending one included. For an import descriptor that means bytes 12 to 15 and
        // byte 19.
        if (!name || !r.at<std::uint8_t>(at + stride - 1))
            return std::unexpected(fmt::format("{} table runs past the end of the file", what));
        if (*name == 0) return out;
        const auto text = r.text_at(*name);
        if (!text || text->empty())
            return std::unexpected(fmt::format("{} entry {} has no readable name", what, i));
        out.push_back(*text);
    }
}

// A well-formed image's section table and data directories.
struct Image {
    // Still views the bytes given to parse(), so an Image must not outlive them.
    Reader reader;
    Directory imports;
    Directory resources;
    Directory delayed;
};

// Stops at the first fault, so later steps can build on the earlier checks.
std::expected<Image, std::string> parse(std::span<const std::uint8_t> image) {
    Reader r(image);
    // at() returns nothing for a file that is too short, and nothing compares unequal to the
    // expected value, so one test covers both short and wrong input. 0x5A4D is MZ read as a
    // little-endian number, and 0x00004550 below is PE followed by two zeros.
    if (r.at<std::uint16_t>(0) != std::optional<std::uint16_t>(0x5A4D))
        return std::unexpected(std::string("no MZ header"));
    const auto pe = r.at<std::uint32_t>(0x3C);
    if (!pe || r.at<std::uint32_t>(*pe) != std::optional<std::uint32_t>(0x00004550))
        return std::unexpected(std::string("no PE signature"));
    // The file header follows the 4-byte signature and is 20 bytes long. Offsets are kept in 64
    // bits so that a PE offset close to 4 GiB cannot wrap round to the file's start.
    const std::uint64_t coff = std::uint64_t{*pe} + 4;
    const auto section_count = r.at<std::uint16_t>(coff + 2);
    const auto optional_size = r.at<std::uint16_t>(coff + 16);
    const std::uint64_t optional = coff + 20;
    const auto magic = r.at<std::uint16_t>(optional);
    if (!section_count || !optional_size || !magic)
        return std::unexpected(std::string("file header cut short"));
    const bool plus = *magic == 0x20B;
    if (!plus && *magic != 0x10B)
        return std::unexpected(fmt::format("unknown optional header magic 0x{:x}", *magic));
    // The directory count lies further in for PE32+ (magic 0x20B) than for PE32 (0x10B), whose
    // address and size fields are narrower. The directories start right after it, 8 bytes each.
    const std::uint64_t count_field = optional + (plus ? 108 : 92);
    const auto dir_count = r.at<std::uint32_t>(count_field);
    if (!dir_count) return std::unexpected(std::string("optional header cut short"));
    // Tells two cases apart: an entry past the declared count or past the optional header's
    // declared size is an absent directory, while one that should exist but cannot be read yields
    // nothing and makes parse() fail.
    const auto directory = [&](std::uint32_t index) -> std::optional<Directory> {
        if (index >= *dir_count) return Directory{};
        const std::uint64_t at = count_field + 4 + std::uint64_t{index} * 8;
        if (at + 8 > optional + *optional_size) return Directory{};
        const auto rva = r.at<std::uint32_t>(at);
        const auto size = r.at<std::uint32_t>(at + 4);
        if (!rva || !size) return std::nullopt;
        return Directory{*rva, *size};
    };
    // Found from the declared size of the optional header and not from the directory count, which
    // may differ from image to image.
    const std::uint64_t table = optional + *optional_size;
    for (std::uint16_t i = 0; i < *section_count; ++i) {
        const std::uint64_t at = table + std::uint64_t{i} * section_header_size;
        const auto virtual_size = r.at<std::uint32_t>(at + 8);
        const auto rva = r.at<std::uint32_t>(at + 12);
        const auto raw_size = r.at<std::uint32_t>(at + 16);
        const auto raw_offset = r.at<std::uint32_t>(at + 20);
        if (!virtual_size || !rva || !raw_size || !raw_offset)
            return std::unexpected(std::string("section table cut short"));
        // Added in 64 bits, as two 32-bit fields could wrap to a small sum. Reader::bytes_at
        // depends on this check for its subspan.
        if (std::uint64_t{*raw_offset} + *raw_size > image.size())
            return std::unexpected(fmt::format("section {} runs past the end of the file", i));
        // Either size can be the larger: file padding makes raw_size exceed the virtual size,
        // zero-filled data does the opposite. A virtual size of 0x123 with 0x200 raw bytes gives a
        // section of 0x200.
        r.sections_.push_back({*rva, std::max(*virtual_size, *raw_size), *raw_offset, *raw_size});
    }
    const auto imports = directory(import_directory);
    const auto resources = directory(resource_directory);
    const auto delayed = directory(delay_import_directory);
    if (!imports || !resources || !delayed)
        return std::unexpected(std::string("data directories cut short"));
    return Image{std::move(r), *imports, *resources, *delayed};
}

// One entry of a resource table: its numeric name (none for a named entry) and where it leads,
// an offset from the start of the resource directory.
struct ResourceEntry {
    // Left empty for a named entry, so a search for a number can never match it.
    std::optional<std::uint32_t> id;
    bool table = false;  // a table of the next level, or else a data entry
    std::uint32_t offset = 0;
};

// The entries of the resource table at `offset` from the start of the resource directory.
std::expected<std::vector<ResourceEntry>, std::string> resource_table(const Reader& r,
                                                                      Directory dir,
                                                                      std::uint32_t offset) {
    // A range must lie inside the directory's declared size and also be stored in one section.
    // Comparing by subtraction keeps a large offset from wrapping.
    const auto at = [&](std::uint32_t within, std::uint32_t size) {
        return within <= dir.size && dir.size - within >= size ? r.bytes_at(dir.rva + within, size)
                                                               : std::nullopt;
    };
    const auto header = at(offset, resource_table_size);
    if (!header)
        return std::unexpected(
            fmt::format("resource table at 0x{:x} lies outside the directory", offset));
    std::uint16_t named = 0, numbered = 0;
    std::memcpy(&named, header->data() + 12, 2);
    std::memcpy(&numbered, header->data() + 14, 2);
    // Two 16-bit counts add up to at most 131070, and at 8 bytes each the product still fits in 32
    // bits. The offset passed just below cannot wrap either, since the header check has shown that
    // 16 bytes follow it within the directory.
    const std::uint32_t count = std::uint32_t{named} + numbered;
    const auto rows = at(offset + resource_table_size, count * resource_entry_size);
    if (!rows)
        return std::unexpected(
            fmt::format("resource table at 0x{:x} runs past the directory", offset));
    std::vector<ResourceEntry> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t name = 0, target = 0;
        std::memcpy(&name, rows->data() + i * resource_entry_size, 4);
        std::memcpy(&target, rows->data() + i * resource_entry_size + 4, 4);
        ResourceEntry e;
        if (!(name & resource_high_bit)) e.id = name;
        // The top bit says what the target is and the other 31 bits where it is: 0x80000050 leads
        // to a table at 0x50, 0x70 to a data entry at 0x70.
        e.table = (target & resource_high_bit) != 0;
        e.offset = target & ~resource_high_bit;
        out.push_back(e);
    }
    return out;
}

}  // namespace

// Gives both lists or an error: a fault in the delay-load table also discards the import names
// already read. The two passes differ only in descriptor size and in where the name field lies, 12
// or 4 bytes in.
std::expected<ImageImports, std::string> read_imports(std::span<const std::uint8_t> image) {
    auto parsed = parse(image);
    if (!parsed) return std::unexpected(parsed.error());
    ImageImports out;
    auto named = names(parsed->reader, parsed->imports, import_descriptor_size, 12, "import");
    if (!named) return std::unexpected(named.error());
    out.imports = std::move(*named);
    named = names(parsed->reader, parsed->delayed, delay_descriptor_size, 4, "delay-load");
    if (!named) return std::unexpected(named.error());
    out.delayed = std::move(*named);
    return out;
}

// Has three outcomes: an error for a malformed image, an empty optional when the image lacks the
// resource, and otherwise its bytes as a string.
std::expected<std::optional<std::string>, std::string> read_resource(
    std::span<const std::uint8_t> image, std::uint32_t type, std::uint32_t id) {
    auto parsed = parse(image);
    if (!parsed) return std::unexpected(parsed.error());
    const Reader& r = parsed->reader;
    const Directory dir = parsed->resources;
    if (dir.rva == 0) return std::optional<std::string>();
    // Three levels: the type, the resource's name, its language.
    std::uint32_t offset = 0;
    // Each round looks up one number and moves offset to the table below it. In the image built by
    // the manifest tests, type 24 leads from 0x00 to 0x30 and name 1 from there to 0x50, whose
    // first entry points to the data entry at 0x70.
    for (const std::uint32_t wanted : {type, id}) {
        const auto table = resource_table(r, dir, offset);
        if (!table) return std::unexpected(table.error());
        const auto found = std::find_if(table->begin(), table->end(),
                                        [&](const ResourceEntry& e) { return e.id == wanted; });
        // A missing type and a missing name are both plain absence, not an error.
        if (found == table->end()) return std::optional<std::string>();
        if (!found->table)
            return std::unexpected(
                fmt::format("resource {}/{}: entry {} is not a table", type, id, wanted));
        offset = found->offset;
    }
    const auto languages = resource_table(r, dir, offset);
    if (!languages) return std::unexpected(languages.error());
    if (languages->empty())
        return std::unexpected(fmt::format("resource {}/{} has no language", type, id));
    // The first language listed is taken, whatever its number, and further ones are ignored.
    const ResourceEntry& first = languages->front();
    if (first.table)
        return std::unexpected(fmt::format("resource {}/{}: a fourth level of tables", type, id));
    // IMAGE_RESOURCE_DATA_ENTRY: the data's RVA and size, the code page, a reserved field.
    const auto entry = first.offset <= dir.size && dir.size - first.offset >= 16
                           ? r.bytes_at(dir.rva + first.offset, 16)
                           : std::nullopt;
    if (!entry)
        return std::unexpected(
            fmt::format("resource {}/{}: data entry outside the directory", type, id));
    std::uint32_t data_rva = 0, size = 0;
    std::memcpy(&data_rva, entry->data(), 4);
    std::memcpy(&size, entry->data() + 4, 4);
    // Unlike the offsets in the tables, this field is an RVA of the image, so dir.rva is not added
    // and the data may lie outside the directory.
    const auto data = r.bytes_at(data_rva, size);
    if (!data)
        return std::unexpected(fmt::format("resource {}/{}: data outside the sections", type, id));
    return std::optional<std::string>(std::string(data->begin(), data->end()));
}

// The buffer lives only until this function returns. That is enough, because the result holds its
// own copies of the names. A read failure is reported with the path in front; a parse error is
// passed on without it.
std::expected<ImageImports, std::string> read_imports(const std::filesystem::path& path) {
    auto bytes = zorl::base::read_file(path);
    if (!bytes)
        return std::unexpected(
            fmt::format("{}: {}", zorl::base::path_to_utf8(path), bytes.error().describe()));
    return read_imports(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

// Works like the path overload of read_imports: the resource is copied into a string before the
// file's buffer is released.
std::expected<std::optional<std::string>, std::string> read_resource(
    const std::filesystem::path& path, std::uint32_t type, std::uint32_t id) {
    auto bytes = zorl::base::read_file(path);
    if (!bytes)
        return std::unexpected(
            fmt::format("{}: {}", zorl::base::path_to_utf8(path), bytes.error().describe()));
    return read_resource(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), type, id);
}

}  // namespace zorl::test
