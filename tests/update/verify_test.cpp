// Minisign verification of update packages against signatures made by the minisign tool.
#include "src/update/verify.hpp"

#include <gtest/gtest.h>

#include "tests/update/update_test_support.hpp"

namespace zorl_cli::update {
namespace {

using namespace zorl::test::update;

// The base64 of a signature file with one of its lines replaced.
std::string with_line(std::string_view sig_file, std::size_t index, std::string line) {
    std::string text = read_package_file(sig_file);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto eol = text.find('\n', start);
        // Without a further newline eol is npos and the count becomes huge; substr cuts it off at
        // the end of the text.
        lines.push_back(text.substr(start, eol - start));
        if (eol == std::string::npos) break;
        start = eol + 1;
    }
    // at() throws when the file has fewer lines, so a wrong index cannot leave the signature
    // unchanged unnoticed.
    lines.at(index) = std::move(line);
    std::string out;
    // Every line gets a newline, also a last one that had none.
    for (auto& l : lines) out += l + "\n";
    return b64(out);
}

// A public key with key.pub's id but other.pub's key bytes.
std::string key_with_wrong_bytes() {
    auto key_line = [](std::string_view file) {
        const std::string text = read_package_file(file);
        // The key is on the second line, after the comment; the text between the first two
        // newlines is decoded.
        const auto start = text.find('\n') + 1;
        return *zorl::base::base64::decode(text.substr(start, text.find('\n', start) - start));
    };
    auto mine = key_line("key.pub");
    const auto other = key_line("other.pub");
    // A minisign key begins with 2 bytes for the algorithm and 8 for the key id. Keeping those 10
    // lets the id match, so only the signature itself can give the wrong key away.
    std::copy(other.begin() + 10, other.end(), mine.begin() + 10);
    return b64("untrusted comment: minisign public key\n" +
               zorl::base::base64::encode(std::span(mine)) + "\n");
}

TEST(UpdateSignature, VerifiesOrRefusesByCase) {
    const std::string payload = read_package_file("payload.bin");
    std::string tampered = payload;
    // Flips one bit and keeps the length, so only the content differs.
    tampered[10] ^= 1;
    const std::string sig_text = read_package_file("payload.bin.minisig");
    // Takes the second line without its newline: with newlines at 40 and 141 it starts at 41 and
    // is 141 - 40 - 1 = 100 characters long.
    const std::string sig_line =
        sig_text.substr(sig_text.find('\n') + 1,
                        sig_text.find('\n', sig_text.find('\n') + 1) - sig_text.find('\n') - 1);
    std::string bad_b64_line = sig_line;
    // An asterisk is not in the base64 alphabet, so this line cannot be decoded although the file
    // around it can.
    bad_b64_line[5] = '*';

    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        std::string key;
        bool ok;
        const char* error_part;
    };
    // Each failing row spoils one input of a good case, and its error_part tells which check has
    // to catch it. In the row with the changed trusted comment the payload and its own signature
    // stay intact, so only the check of the comment can refuse it.
    const std::vector<Case> cases = {
        {"prehashed ED", payload, sig_b64("payload.bin.minisig"), key_b64(), true, ""},
        {"legacy Ed", payload, sig_b64("payload.bin.legacy.minisig"), key_b64(), true, ""},
        {"another key's id", payload, sig_b64("payload.bin.other.minisig"), key_b64(), false,
         "another key"},
        {"the right id but a key that did not sign", payload, sig_b64("payload.bin.minisig"),
         key_with_wrong_bytes(), false, "does not match"},
        {"tampered file (ED)", tampered, sig_b64("payload.bin.minisig"), key_b64(), false,
         "does not match"},
        {"tampered file (Ed)", tampered, sig_b64("payload.bin.legacy.minisig"), key_b64(), false,
         "does not match"},
        {"tampered trusted comment", payload,
         with_line("payload.bin.minisig", 2, "trusted comment: version 9.9.9"), key_b64(), false,
         "trusted comment"},
        {"signature not base64", payload, "%%not base64%%", key_b64(), false, "base64"},
        {"signature line not base64", payload, with_line("payload.bin.minisig", 1, bad_b64_line),
         key_b64(), false, "signature line"},
        {"signature of another format", payload, b64("hello\nworld\n"), key_b64(), false,
         "not a minisign signature"},
        {"key not base64", payload, sig_b64("payload.bin.minisig"), "!!", false, "base64"},
        {"no key", payload, sig_b64("payload.bin.minisig"), "", false, "no public key"},
    };
    for (const auto& c : cases) {
        const auto result = verify_signature(bytes_of(c.data), c.signature, c.key);
        EXPECT_EQ(result.has_value(), c.ok) << c.name;
        // error() may only be read when there is no value; a bad signature that was accepted is
        // already reported by the line above.
        if (!c.ok && !result) {
            EXPECT_NE(result.error().find(c.error_part), std::string::npos)
                << c.name << ": " << result.error();
        }
    }
}

TEST(UpdateSignature, ChecksThePackagesTheHandOverUses) {
    // Each signature file is named after its package with .minisig added, such as
    // installer.zip.minisig.
    for (const char* name : {"installer.exe", "installer.zip", "installer.msi"}) {
        const auto data = read_package_file(name);
        EXPECT_TRUE(
            verify_signature(bytes_of(data), sig_b64(std::string(name) + ".minisig"), key_b64()))
            << name;
    }
}

}  // namespace
}  // namespace zorl_cli::update
