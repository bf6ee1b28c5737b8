// The update check's pieces: semantic-version order, endpoint placeholders, manifests.
#include "src/update/check.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace zorl_cli::update {
namespace {

// The order must be total and antisymmetric, so each pair is checked in both directions. Malformed
// text must give a result that tests false instead of being ranked.
TEST(UpdateVersionOrder, ComparesAsSemanticVersions) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Pre-release state decides before build metadata: 1.0.7-rc.1+b stays below 1.0.7 although it
    // carries a build part. Semantic versioning gives build metadata no precedence, but here it
    // breaks ties, and its numeric identifiers compare as numbers, so +build.2 is below +build.10.
    const Case cases[] = {
        {"1.0.7", "1.0.7", 0},
        {"1.0.8", "1.0.7", 1},
        {"1.0.6", "1.0.7", -1},
        {"1.0.10", "1.0.9", 1},  // numbers, not text
        {"1.10.0", "1.9.9", 1},
        {"2.0.0", "1.99.99", 1},
        {"1.0.7-beta.1", "1.0.7", -1},  // a pre-release is lower than its release
        {"1.0.8-beta.1", "1.0.7", 1},
        {"1.0.7-alpha", "1.0.7-beta", -1},
        {"1.0.7-alpha.2", "1.0.7-alpha.10", -1},    // numeric identifiers as numbers
        {"1.0.7-alpha.1", "1.0.7-alpha.beta", -1},  // numeric below alphanumeric
        {"1.0.7-alpha", "1.0.7-alpha.1", -1},       // shorter list first
        {"1.0.7-rc.1", "1.0.7-rc.1", 0},
        {"1.0.7+build.2", "1.0.7", 1},  // build metadata orders after the rest
        {"1.0.7+build.2", "1.0.7+build.10", -1},
        {"1.0.7-rc.1+b", "1.0.7", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign. For 1.0.10 against 1.0.9 the first check
        // expects 1 and this one -1, while equal versions expect 0 both ways.
        EXPECT_EQ(compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
    // Exactly three numeric parts are required, with no leading zeros, "v" prefix or surrounding
    // space. A "-" or "+" must be followed by a non-empty identifier, and "1.0.7-a..b" fails on
    // the empty one between its dots.
    for (const char* bad : {"", "1", "1.0", "1.0.7.1", "01.0.7", "1.0.07", "v1.0.7", "1.0.7-",
                            "1.0.7-01", "1.0.7+", "1.0.7-a..b", "1.0.x", " 1.0.7"}) {
        EXPECT_FALSE(compare_versions(bad, "1.0.7")) << '"' << bad << '"';
    }
}

TEST(UpdateEndpoint, FillsPlaceholdersAndLeavesPlainAddressesAlone) {
    EXPECT_EQ(expand_endpoint("https://r.example/updates/zorl-cli/latest.json", "1.0.7", "nsis"),
              "https://r.example/updates/zorl-cli/latest.json");
    // Every occurrence is replaced, in the path and in the query. The version is percent-encoded
    // on the way in, so 1.0.7+b1 becomes 1.0.7%2Bb1; a bare "+" in a query is often read as a
    // space.
    EXPECT_EQ(expand_endpoint("https://r.example/{{target}}/{{arch}}/{{current_version}}/"
                              "{{bundle_type}}?v={{current_version}}",
                              "1.0.7+b1", "msi"),
              "https://r.example/windows/x86_64/1.0.7%2Bb1/msi?v=1.0.7%2Bb1");
    // The same placeholders must also match when their braces are already percent-encoded, with
    // %7B for "{" and %7D for "}".
    EXPECT_EQ(expand_endpoint("https://r.example/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/"
                              "%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D",
                              "2.0.0", "unknown"),
              "https://r.example/windows-x86_64/2.0.0/unknown");
}

constexpr std::string_view running = "1.0.7";

// The result has two layers: the outer one holds an error or a value, and the value is empty when
// there is nothing to offer. Both must be tested before a release is read.
TEST(UpdateManifest, OffersOnlyNewerReleasesWithTheirPlatformEntry) {
    // Three-part key first, then the two-part key, then the top-level fields.
    const auto both =
        read_manifest(R"({"version":"1.1.0","notes":"n","pub_date":"2026-01-02T03:04:05Z",
        "platforms":{"windows-x86_64":{"url":"https://r/2","signature":"s2"},
                     "windows-x86_64-nsis":{"url":"https://r/3","signature":"s3"}}})",
                      running, "nsis");
    // The message picks its text by the outer state, because this assertion can also fail on an
    // empty inner value, when there is no error to read.
    ASSERT_TRUE(both && *both) << (both ? "" : both.error());
    EXPECT_EQ((*both)->url, "https://r/3");
    EXPECT_EQ((*both)->signature, "s3");
    EXPECT_EQ((*both)->notes, "n");
    EXPECT_EQ((*both)->pub_date, "2026-01-02T03:04:05Z");

    // The msi entry must not be offered to an nsis install, so the lookup drops to the two-part
    // key. Absent notes stay unset instead of becoming empty text.
    const auto fallback = read_manifest(R"({"version":"1.1.0",
        "platforms":{"windows-x86_64":{"url":"https://r/2","signature":"s2"},
                     "windows-x86_64-msi":{"url":"https://r/m","signature":"sm"}}})",
                                        running, "nsis");
    ASSERT_TRUE(fallback && *fallback);
    EXPECT_EQ((*fallback)->url, "https://r/2");
    EXPECT_EQ((*fallback)->notes, std::nullopt);

    const auto msi = read_manifest(R"({"version":"1.1.0",
        "platforms":{"windows-x86_64":{"url":"https://r/2","signature":"s2"},
                     "windows-x86_64-msi":{"url":"https://r/m","signature":"sm"}}})",
                                   running, "msi");
    ASSERT_TRUE(msi && *msi);
    EXPECT_EQ((*msi)->url, "https://r/m");

    // Without "version" the release number is taken from "name", and the unknown "extra" field is
    // ignored.
    const auto top =
        read_manifest(R"({"name":"1.0.8","url":"https://r/top","signature":"st","extra":[1,2]})",
                      running, "nsis");
    ASSERT_TRUE(top && *top) << (top ? "" : top.error());
    EXPECT_EQ((*top)->version, "1.0.8");
    EXPECT_EQ((*top)->url, "https://r/top");
}

TEST(UpdateManifest, SameOrLowerVersionIsNothingNewer) {
    // 1.0.7-rc.1 belongs here because a pre-release ranks below the running 1.0.7.
    for (const char* version : {"1.0.7", "1.0.6", "0.9.0", "1.0.7-rc.1"}) {
        const auto r = read_manifest(
            fmt::format(R"({{"version":"{}","url":"https://r/x","signature":"s"}})", version),
            running, "nsis");
        ASSERT_TRUE(r) << version << ": " << r.error();
        EXPECT_FALSE(*r) << version;
    }
    // Nothing newer needs no platform entry.
    const auto r = read_manifest(R"({"version":"1.0.7","platforms":{}})", running, "nsis");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

TEST(UpdateManifest, RefusesInvalidManifests) {
    struct Case {
        const char* body;
        const char* error_part;
    };
    // Cases about a missing entry, url or signature announce 1.1.0, since a version not above
    // 1.0.7 would succeed with nothing to offer. A "platforms" of the wrong type is an error even
    // beside usable top-level fields.
    const Case cases[] = {
        {"not json", "not a JSON object"},
        {"[1]", "not a JSON object"},
        {R"({"notes":"x"})", "no \"version\""},
        {R"({"version":"one"})", "not a semantic version"},
        {R"({"version":7})", "\"version\" is not a text"},
        {R"({"version":"1.1.0","pub_date":"yesterday","url":"https://r","signature":"s"})",
         "pub_date"},
        // A bad date fails even when nothing newer is announced.
        {R"({"version":"1.0.0","pub_date":"2026-13-01T00:00:00Z"})", "pub_date"},
        {R"({"version":"1.1.0","platforms":{"linux-x86_64":{"url":"https://r","signature":"s"}}})",
         "no entry for the platform windows-x86_64-nsis"},
        {R"({"version":"1.1.0","platforms":{"windows-x86_64":{"signature":"s"}}})", "\"url\""},
        {R"({"version":"1.1.0","platforms":{"windows-x86_64":{"url":"https://r"}}})", "signature"},
        {R"({"version":"1.1.0","signature":"s"})", "\"url\""},
        {R"({"version":"1.1.0","url":"https://r"})", "signature"},
        {R"({"version":"1.1.0","platforms":[],"url":"https://r","signature":"s"})",
         "\"platforms\" is not an object"},
    };
    for (const auto& c : cases) {
        const auto r = read_manifest(c.body, running, "nsis");
        // This has to stop the test on failure, because the next line reads the error, which
        // exists only when the manifest was refused.
        ASSERT_FALSE(r) << c.body;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.body << ": " << r.error();
    }
}

}  // namespace
}  // namespace zorl_cli::update
