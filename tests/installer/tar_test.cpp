// Reading the system tar's three header formats through the zstd stream.
#include "src/installer/tar.hpp"

#include <gtest/gtest.h>

#include "src/installer/zstd_stream.hpp"
#include "tests/installer/rules_test_support.hpp"

namespace zorl_cli::install::tar {
namespace {

struct Listed {
    char type;
    std::string path;
    std::string data;
    bool operator==(const Listed&) const = default;
};

std::expected<std::vector<Listed>, std::string> list(const std::string& fixture) {
    const auto path = testing::archive_fixture(fixture);
    zorl::base::FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
    auto stream = ZstdFileStream::create(std::move(file));
    if (!stream) return std::unexpected(stream.error());
    Reader reader([&](char* b, std::size_t n) { return stream->read(b, n); });
    std::vector<Listed> out;
    for (;;) {
        auto e = reader.next();
        if (!e) return std::unexpected(e.error());
        if (!*e) return out;
        Listed l{(*e)->type, (*e)->path, ""};
        // The README's data is left for next() to skip.
        if ((*e)->is_regular_file() && !(*e)->path.ends_with("README")) {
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
    const std::string long_dir =
        "deeply-nested-folder-name-that-goes-on/"
        "and-on-and-on-until-the-name-no-longer-fits-in-one-header";
    auto gnu = list("good-gnu");
    ASSERT_TRUE(gnu) << gnu.error();
    auto pax = list("good-pax");
    ASSERT_TRUE(pax) << pax.error();
    auto ustar = list("good-ustar");
    ASSERT_TRUE(ustar) << ustar.error();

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
        const Listed* folder = find(*listing, "rules/");
        ASSERT_NE(folder, nullptr);
        EXPECT_EQ(folder->type, '5');
        EXPECT_NE(find(*listing, "manifest.json"), nullptr);
    }
    // The whole long name, not its first 100 bytes.
    EXPECT_NE(find(*gnu, "./" + long_dir + "/geoip-cn.srs"), nullptr);
    EXPECT_NE(find(*ustar, long_dir + "/geoip-cn.srs"), nullptr);
}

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

}  // namespace
}  // namespace zorl_cli::install::tar
