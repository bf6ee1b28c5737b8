// The pin file: its exact bytes, its replacement, the reader's shapes and the refusals.
#include "src/service/client_pin.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cwctype>

#include "base/file.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_cli::install {
namespace {

using zorl::base::path_to_utf8;
using zorl::test::TempDir;

// SHA-256 of the three bytes "abc", which the tests write as the client's contents.
constexpr char abc_sha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(ClientPin, WritesOneLineThatTheReaderAcceptsAndReplacesItOnReinstall) {
    TempDir dir;
    const auto data = dir.path() / L"data";
    std::filesystem::create_directories(data / L"state");
    const auto client = dir.write("zorl-cli.exe", "abc");
    // A leftover of an interrupted run goes away.
    std::filesystem::create_directories(data / L"state");
    // Half-written text under the temporary name must neither block the new pin nor end up in it.
    dir.write("data/state/client.sha256.tmp", "half");

    auto first = pin_client(client, data);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, abc_sha256);
    EXPECT_EQ(*zorl::base::read_file(data / L"state" / L"client.sha256"),
              std::string("v1 ") + abc_sha256 + "\n");
    EXPECT_EQ(read_pin(data), abc_sha256);
    EXPECT_FALSE(std::filesystem::exists(data / L"state" / L"client.sha256.tmp"));

    // One more byte changes the digest, so the second pin has to replace the first.
    dir.write("zorl-cli.exe", "abcd");
    auto second = pin_client(client, data);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*second, *first);
    const auto bytes = *zorl::base::read_file(data / L"state" / L"client.sha256");
    // 3 characters for "v1 ", 64 hex digits and the newline; a longer file would mean the new line
    // was added to the old one.
    EXPECT_EQ(bytes.size(), 68u);
    EXPECT_EQ(read_pin(data), *second);
}

TEST(ClientPin, RefusesAMissingClientAndAStateFolderThatIsNotThere) {
    TempDir dir;
    const auto data = dir.path() / L"data";
    std::filesystem::create_directories(data / L"state");
    // A folder in the client's place counts as missing.
    std::filesystem::create_directories(dir.path() / L"zorl-cli.exe");
    const auto folder = dir.path() / L"zorl-cli.exe";
    // The path exists, so a bare existence check would let it through; the error is the same as
    // for an absent file.
    EXPECT_EQ(pin_client(folder, data).error(), "找不到客户端镜像 " + path_to_utf8(folder));
    const auto absent = dir.path() / L"absent.exe";
    EXPECT_EQ(pin_client(absent, data).error(), "找不到客户端镜像 " + path_to_utf8(absent));

    // The state folder is made by the folder set-up, never here: without it nothing is pinned.
    const auto client = dir.write("client.exe", "abc");
    // The client is a proper file here, so the refusal comes from the later step that writes the
    // temporary file into the state folder.
    auto refused = pin_client(client, dir.path() / L"nodata");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("写入临时钉住文件失败：")) << refused.error();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / L"nodata"));
}

TEST(ClientPin, ReaderTakesOnlyTheExactShape) {
    const std::string digits = abc_sha256;
    std::string upper = digits;
    // toupper is undefined for negative values, hence the cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // One final newline is optional, but a carriage return or a second newline is refused. The
    // digest must have exactly 64 hex digits: 63, 65 or a "g" among them fail. The line with two
    // spaces has 63 digits and so the right total of 68 characters, which shows that length alone
    // is not enough.
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {"v1 " + digits + "\n", true},
        {"v1 " + digits, true},
        {"v1 " + upper + "\n", true},
        {"v1 " + digits + "\r\n", false},
        {"v1 " + digits + "\n\n", false},
        {"v2 " + digits + "\n", false},
        {"v1 " + digits.substr(1) + "\n", false},
        {"v1 " + digits + "0\n", false},
        {"v1 " + digits.substr(1) + "g\n", false},
        {"v1  " + digits.substr(1) + "\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto pin = parse_pin(c.text);
        EXPECT_EQ(pin.has_value(), c.accepted) << c.text;
        if (c.accepted) {
            // Upper-case digits are accepted but come back in lower case, so pins can be compared
            // as plain strings.
            EXPECT_EQ(*pin, digits);
        }
    }
}

TEST(ClientPin, LocationCheckComparesNormalFormsAndNamesBothPaths) {
    TempDir dir;
    const auto data = dir.path() / L"ProgramData" / L"zorl-cli";
    std::filesystem::create_directories(data);
    std::wstring other_spelling = data.wstring();
    // Builds the same path with forward slashes and capitals, which Windows takes for the same
    // folder.
    for (auto& c : other_spelling) {
        c = c == L'\\' ? L'/' : static_cast<wchar_t>(std::towupper(c));
    }
    EXPECT_TRUE(check_pin_location(data, std::filesystem::path(other_spelling)));
    // The folder "x" was never created, so the dots have to be resolved without it being there.
    EXPECT_TRUE(check_pin_location(data / L"." / L"x" / L"..", data));

    const auto elsewhere = dir.path() / L"Elsewhere" / L"zorl-cli";
    auto refused = check_pin_location(elsewhere, data);
    ASSERT_FALSE(refused);
    // The message gives the full path of the pin file on both sides, not just the two data
    // folders.
    EXPECT_EQ(refused.error(), "钉住值写出的位置与服务端要读的位置不一致：写入 " +
                                   path_to_utf8(elsewhere / L"state" / L"client.sha256") +
                                   "，服务端读 " +
                                   path_to_utf8(data / L"state" / L"client.sha256"));
    // A folder inside the service's one is not the same place either.
    EXPECT_FALSE(check_pin_location(data / L"sub", data));
}

}  // namespace
}  // namespace zorl_cli::install
