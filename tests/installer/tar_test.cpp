// Reading the system tar's three header formats through the zstd stream.
#include "src/installer/tar.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>

#include "src/installer/zstd_stream.hpp"
#include "tests/installer/rules_test_support.hpp"

namespace zorl_cli::install::tar {
namespace {

// The defaulted comparison covers all three members, so whole listings can be checked with one
// EXPECT_EQ. An entry whose data was not read keeps an empty `data`, the same as an entry of size
// zero.
struct Listed {
    char type;
    std::string path;
    std::string data;
    bool operator==(const Listed&) const = default;
};

// Walks one fixture to its end and collects its entries. The first error of the stream, of a
// header or of an entry's data ends the walk, and the entries read so far are dropped with it, so
// a caller sees either the complete listing or the error.
std::expected<std::vector<Listed>, std::string> list(const std::string& fixture) {
    const auto path = testing::archive_fixture(fixture);
    zorl::base::FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
    auto stream = ZstdFileStream::create(std::move(file));
    if (!stream) return std::unexpected(stream.error());
    // The reader pulls its bytes through this callback, which holds `stream` by reference. The
    // stream therefore has to stay in place for as long as the reader is used.
    Reader reader([&](char* b, std::size_t n) { return stream->read(b, n); });
    std::vector<Listed> out;
    for (;;) {
        // There are three outcomes: an error, an empty optional at the end of the archive, or an
        // entry.
        auto e = reader.next();
        if (!e) return std::unexpected(e.error());
        if (!*e) return out;
        Listed l{(*e)->type, (*e)->path, ""};
        // The README's data is left for next() to skip.
        if ((*e)->is_regular_file() && !(*e)->path.ends_with("README")) {
            // The data is appended because the callback may be given it in more than one piece.
            auto r = reader.read_data([&](std::string_view b) -> std::expected<void, std::string> {
                l.data += b;
                return {};
            });
            if (!r) return std::unexpected(r.error());
        }
        out.push_back(std::move(l));
    }
}

TEST(TarReader, GnuPaxAndUstarArchivesGiveTheSameEntries) {
    // The folder is 96 characters, and "/geoip-cn.srs" adds 13. The 109 in total exceed the
    // 100-byte name field of a tar header, so each format has to use its own way of storing a long
    // name.
    const std::string long_dir =
        "deeply-nested-folder-name-that-goes-on/"
        "and-on-and-on-until-the-name-no-longer-fits-in-one-header";
    auto gnu = list("good-gnu");
    ASSERT_TRUE(gnu) << gnu.error();
    auto pax = list("good-pax");
    ASSERT_TRUE(pax) << pax.error();
    auto ustar = list("good-ustar");
    ASSERT_TRUE(ustar) << ustar.error();

    // Matches by suffix, so a leading "./" in the stored names does not matter. The pointer goes
    // into the listing passed in and is null when nothing matches.
    auto find = [](const std::vector<Listed>& v, const std::string& suffix) -> const Listed* {
        for (const auto& l : v)
            if (l.path.ends_with(suffix)) return &l;
        return nullptr;
    };
    for (const auto* listing : {&*gnu, &*pax, &*ustar}) {
        const Listed* geoip = find(*listing, long_dir + "/geoip-cn.srs");
        ASSERT_NE(geoip, nullptr);
        EXPECT_EQ(geoip->type, '0');
        EXPECT_EQ(geoip->data, "cn-addresses!");
        const Listed* geosite = find(*listing, "rules/geosite-cn.srs");
        ASSERT_NE(geosite, nullptr);
        EXPECT_EQ(geosite->data, "cn-domains");
        // Only a path that ends in a slash matches here, so this finds the folder entry and not a
        // file inside it.
        const Listed* folder = find(*listing, "rules/");
        ASSERT_NE(folder, nullptr);
        EXPECT_EQ(folder->type, '5');
        EXPECT_NE(find(*listing, "manifest.json"), nullptr);
    }
    // The whole long name, not its first 100 bytes.
    EXPECT_NE(find(*gnu, "./" + long_dir + "/geoip-cn.srs"), nullptr);
    EXPECT_NE(find(*ustar, long_dir + "/geoip-cn.srs"), nullptr);
}

// The reader passes links, fifos, sparse files and global pax headers on under their own type byte
// instead of hiding or refusing them. Deciding what to do with such an entry is left to its
// caller.
TEST(TarReader, OtherRecordsAreEntriesOfTheirOwnType) {
    const struct {
        const char* fixture;
        char type;
    } cases[] = {{"type-symlink", '2'},
                 {"type-hardlink", '1'},
                 {"type-fifo", '6'},
                 {"type-sparse", 'S'},
                 {"type-global", 'g'}};
    for (const auto& c : cases) {
        auto entries = list(c.fixture);
        ASSERT_TRUE(entries) << c.fixture << ": " << entries.error();
        bool seen = false;
        for (const auto& e : *entries) seen = seen || e.type == c.type;
        EXPECT_TRUE(seen) << c.fixture;
    }
}

TEST(TarReader, DamagedStreamsAreErrors) {
    for (const char* fixture : {"cut", "not-zstd"}) EXPECT_FALSE(list(fixture)) << fixture;
    // Bytes that are no tar header: the checksum does not match.
    std::string garbage(1024, 'x');
    // Position in `garbage`. The callback hands out at most what is left, so it returns 0 once the
    // 1024 bytes are used up.
    std::size_t at = 0;
    Reader reader([&](char* b, std::size_t n) -> std::expected<std::size_t, std::string> {
        const std::size_t k = std::min(n, garbage.size() - at);
        std::copy_n(garbage.data() + at, k, b);
        at += k;
        return k;
    });
    auto e = reader.next();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "tar 头校验和不符");
}

// Data of 512 or 1024 bytes fills its records exactly and has no padding, while the 4 bytes of
// tail.srs are followed by 508. Skipping one record too many or too few would lose the next
// header.
TEST(TarReader, DataEndingOnARecordBoundaryIsFollowedByTheNextEntry) {
    auto entries = list("blocks");
    ASSERT_TRUE(entries) << entries.error();
    // The manifest's data is compared with itself here, so this line checks only its type, path
    // and place. Its text is checked by the line below.
    EXPECT_EQ(*entries, (std::vector<Listed>{{'0', "empty.srs", ""},
                                             {'0', "one-block.srs", std::string(512, 'a')},
                                             {'0', "two-blocks.srs", std::string(1024, 'b')},
                                             {'0', "tail.srs", "tail"},
                                             {'0', "manifest.json", entries->back().data}}));
    EXPECT_TRUE(entries->back().data.starts_with("{\"items\""));
}

// A 512-byte ustar header; `size` holds the raw 12 bytes of the size field.
std::string header(std::string_view name, char type, std::string_view size) {
    // Fields that are not written below stay zero bytes. The name must fit in 100 bytes, since the
    // mode field starts right behind it.
    std::string h(512, '\0');
    std::memcpy(h.data(), name.data(), name.size());
    std::memcpy(h.data() + 100, "0000644", 7);
    // An octal size has 11 digits and leaves the twelfth byte zero as its end mark; a base-256
    // size uses all 12. More would run into the time field at 136.
    std::memcpy(h.data() + 124, size.data(), std::min<std::size_t>(size.size(), 12));
    std::memcpy(h.data() + 136, "00000000000", 11);
    h[156] = type;
    std::memcpy(h.data() + 257, "ustar", 6);  // with its terminating zero
    std::memcpy(h.data() + 263, "00", 2);
    // The checksum is summed with its own eight bytes taken as spaces, so they must be filled
    // before the loop and overwritten only after it.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    // Bytes are added as unsigned: the 0x80 of a base-256 size has to count as 128, not as -128.
    for (unsigned char c : h) sum += c;
    const std::string field = fmt::format("{:06o}", sum);
    // Copies six digits and the zero that ends the string; the eighth byte remains a space. Six
    // digits are enough, as 512 * 255 = 130560 is 377000 in octal.
    std::memcpy(h.data() + 148, field.c_str(), 7);
    return h;
}

// Eleven octal digits reach up to 2^33 - 1. Larger values need the base-256 form.
std::string octal_size(std::uint64_t v) { return fmt::format("{:011o}", v); }

// The high bit of the first byte marks a binary number. The value fills the last eight bytes,
// highest first, so UINT64_MAX gives 0x80, three zero bytes and eight of 0xff.
std::string base256_size(std::uint64_t v) {
    std::string f(12, '\0');
    f[0] = static_cast<char>(0x80);
    for (int i = 11; i >= 4; --i, v >>= 8)
        f[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    return f;
}

std::string pax_record(std::string_view key, std::string_view value) {
    const std::string body = fmt::format(" {}={}\n", key, value);
    // The length at the front of a pax record counts its own digits. For the size record below the
    // body is 27 bytes: 28 is tried first, but two digits and 27 make 29, so the loop stops at 29.
    std::size_t length = body.size() + 1;
    while (fmt::format("{}", length).size() + body.size() != length) ++length;
    return fmt::format("{}{}", length, body);
}

std::string padded(std::string data) {
    // Rounds up to whole 512-byte records: 29 becomes 512, while 0 and 512 stay as they are.
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
}

// An entry whose size is close to 2^64: skipping its data must not wrap around to a short
// skip that takes the next header from inside the data.
TEST(TarReader, ASizeNearTwoToTheSixtyFourIsRefusedNotWrapped) {
    // This header stands directly behind the one with the huge size. Rounding 2^64-100 up to
    // records in 64 bits wraps to 411 / 512 = 0 records, and a reader doing that would take
    // evil.srs as the next entry.
    const std::string smuggled = header("evil.srs", '0', octal_size(0));
    const std::string end(1024, '\0');
    // The pax value replaces the size in the header that follows it, which is why big.srs itself
    // can declare 0 in that case.
    const std::string pax = pax_record("size", "18446744073709551600");
    const struct {
        const char* name;
        std::string archive;
    } cases[] = {
        {"base-256 2^64-1", header("big.srs", '0', base256_size(UINT64_MAX)) + smuggled + end},
        {"base-256 2^64-100",
         header("big.srs", '0', base256_size(UINT64_MAX - 99)) + smuggled + end},
        {"pax size 2^64-16", header("PaxHeader", 'x', octal_size(pax.size())) + padded(pax) +
                                 header("big.srs", '0', octal_size(0)) + smuggled + end},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t at = 0;
        Reader reader([&](char* b, std::size_t n) -> std::expected<std::size_t, std::string> {
            const std::size_t k = std::min(n, c.archive.size() - at);
            std::copy_n(c.archive.data() + at, k, b);
            at += k;
            return k;
        });
        std::optional<std::string> error;
        // Entries may come out before the error, but evil.srs must not be among them and the
        // archive must not end normally. Four calls bound the loop.
        for (int i = 0; i < 4 && !error; ++i) {
            auto e = reader.next();
            if (!e) {
                error = e.error();
            } else {
                ASSERT_TRUE(e->has_value()) << "the archive ended without an error";
                EXPECT_NE((*e)->path, "evil.srs");
            }
        }
        EXPECT_EQ(error, "tar 头的大小字段不合法");
    }
}

}  // namespace
}  // namespace zorl_cli::install::tar
