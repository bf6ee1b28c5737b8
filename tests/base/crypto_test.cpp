/*
 * Checks hashing, key derivation, authenticated encryption and Base64 against fixed vectors, then
 * against input that must be refused. The crypto vectors are written as hex and turned into bytes
 * by from_hex, while plain strings go through from_text. Crypto calls return a result that is
 * tested before its value is read, so a failure prints its error. The tests share no state and can
 * run in any order.
 */
#include "base/base64.hpp"
#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zorl_cli {
namespace {

using zorl::base::crypto::Bytes;

// Reads two digits at a time: "ab01" gives the bytes 0xab and 0x01. A single digit left at the end
// is dropped without notice, so a vector with an odd length would lose half a byte.
Bytes from_hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes from_text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Crypto, Sha256MatchesKnownVectors) {
    struct Case {
        // Owns its text, because the million-byte input is built at run time and a view of that
        // temporary would dangle.
        std::string input;
        std::string_view expected;
    };
    // FIPS 180-2 appendix B, and the empty message.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        const auto got = zorl::base::crypto::sha256(from_text(c.input));
        ASSERT_TRUE(got.has_value()) << got.error();
        // Prints the length and not the input, which can be a million bytes long.
        EXPECT_EQ(*got, from_hex(c.expected)) << c.input.size() << " bytes";
    }
}

TEST(Crypto, Pbkdf2HmacSha256MatchesKnownVectors) {
    struct Case {
        std::string_view password, salt;
        std::uint64_t iterations;
        std::string_view expected;
    };
    // RFC 7914 section 11, and the widely published c=4096 vector.
    const Case cases[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39"
         "d77ef"
         "317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b5"
         "1c9b3"
         "176a272bdebba1d078478f62b397f33c8d"},
        {"password", "salt", 4096,
         "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
    };
    for (const Case& c : cases) {
        // The expected value also sets how many bytes are asked for. The first two vectors want 64
        // bytes, which takes two SHA-256 blocks of 32, so joining blocks is covered; the last
        // wants 32, a single block.
        const Bytes want = from_hex(c.expected);
        const auto got = zorl::base::crypto::pbkdf2_hmac_sha256(from_text(c.password), from_text(c.salt),
                                                    c.iterations, want.size());
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, want) << c.password << " / " << c.iterations;
    }
}

TEST(Crypto, AesGcmMatchesKnownVectorsAndDetectsTampering) {
    struct Case {
        // Sealed data is the ciphertext followed by a 16-byte tag. An empty plaintext therefore
        // gives 16 bytes, 16 bytes of plaintext give 32, and 60 give 76.
        std::string_view key, nonce, aad, plaintext, ciphertext_and_tag;
    };
    // Published GCM test vectors (McGrew and Viega), cases 13, 14 and 16.
    const Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
        {"0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", "", "00000000000000000000000000000000",
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
         "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e244"
         "9a6"
         "b525b16aedf5aa0de657ba637b39",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b105"
         "682"
         "8838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ciphertext_and_tag);
        auto cipher = zorl::base::crypto::AesGcm::create(from_hex(c.key));
        ASSERT_TRUE(cipher.has_value()) << cipher.error();
        const Bytes nonce = from_hex(c.nonce), aad = from_hex(c.aad), plain = from_hex(c.plaintext);
        const auto sealed = cipher->seal(nonce, plain, aad);
        ASSERT_TRUE(sealed.has_value()) << sealed.error();
        EXPECT_EQ(*sealed, from_hex(c.ciphertext_and_tag));
        const auto opened = cipher->open(nonce, *sealed, aad);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(*opened, plain);

        // Any changed bit of the ciphertext, the tag, the nonce or the associated data fails.
        for (std::size_t i = 0; i < sealed->size(); i += 7) {
            // A fresh copy each round, so exactly one bit differs. Steps of 7 keep the loop short
            // and still reach the tag: with 76 bytes the tag starts at 60, and bytes 63 and 70
            // fall in it.
            Bytes bad = *sealed;
            bad[i] ^= 0x01;
            EXPECT_FALSE(cipher->open(nonce, bad, aad).has_value()) << "byte " << i;
        }
        Bytes bad_nonce = nonce;
        // Index 11 is the last byte of the 12-byte nonce.
        bad_nonce[11] ^= 0x80;
        EXPECT_FALSE(cipher->open(bad_nonce, *sealed, aad).has_value());
        Bytes bad_aad = aad;
        // Adds a byte where flipping one would not do, since two of the cases have no associated
        // data. A zero byte must still count, because GCM authenticates the length too.
        bad_aad.push_back(0);
        EXPECT_FALSE(cipher->open(nonce, *sealed, bad_aad).has_value());
        // One byte short. For the empty plaintext this leaves 15 bytes, less than a whole tag.
        EXPECT_FALSE(
            cipher->open(nonce, Bytes(sealed->begin(), sealed->end() - 1), aad).has_value());
    }
}

TEST(Crypto, AesGcmRefusesWrongSizes) {
    // AES itself allows 16-byte keys, but create is expected to take 32 bytes and refuse this
    // size.
    EXPECT_FALSE(zorl::base::crypto::AesGcm::create(Bytes(16)).has_value());
    EXPECT_FALSE(zorl::base::crypto::AesGcm::create(Bytes(33)).has_value());
    auto cipher = zorl::base::crypto::AesGcm::create(Bytes(32));
    ASSERT_TRUE(cipher.has_value());
    EXPECT_FALSE(cipher->seal(Bytes(16), from_text("x")).has_value());
    // Key and nonce have the right size here, so the refusal is down to the 15 bytes of input, one
    // less than the tag needs.
    EXPECT_FALSE(cipher->open(Bytes(12), Bytes(15)).has_value());
}

// The inputs grow by one byte to go through each padding: one byte left over ends in "==", two end
// in "=", and a full group of three has none.
TEST(Base64, EncodesAndDecodesTheRfcVectors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(zorl::base::base64::encode(from_text(plain)), encoded);
        EXPECT_EQ(zorl::base::base64::decode(encoded), std::optional(from_text(plain))) << encoded;
    }
    // Covers each byte value once, zero included. As 256 is 85 groups of three and one byte more,
    // the text ends in padding too.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    const std::string text = zorl::base::base64::encode(all);
    // Makes sure the text really holds the two symbols in which the standard and the URL-safe
    // alphabets differ; otherwise the round trip would not test them.
    EXPECT_NE(text.find('+'), std::string::npos);
    EXPECT_NE(text.find('/'), std::string::npos);
    EXPECT_EQ(zorl::base::base64::decode(text), std::optional(all));
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
    // Each byte string may have one accepted spelling only. "Zg==" is the byte 0x66: Z is 011001
    // and g is 100000, whose last four bits are unused and must be zero. In "Zh==" h is 100001, so
    // a lenient decoder would give the same byte for both. The last entry states its length
    // because a plain literal would end at the first zero byte.
    const std::string_view refused[] = {
        "Zg",              // padding left out
        "Zg=",             // padding cut short
        "Zg===",           // too much padding
        "Zh==",            // unused bits set
        "Zm9=",            // unused bits set
        "Zm=v",            // padding inside a group
        "Zg==Zg==",        // padding before the end
        "====",            // padding alone
        "Z===",            // one symbol
        "Zm9v\n",          // line break
        " Zm9v",           // blank
        "Zm 9v",           // blank inside
        "Zm9v-_8=",        // URL-safe alphabet
        "Zm9\xc3\xa9k==",  // non-ASCII
        std::string_view("Zm9v\0\0\0\0", 8),
    };
    for (std::string_view s : refused) EXPECT_FALSE(zorl::base::base64::decode(s).has_value()) << s;
}

}  // namespace
}  // namespace zorl_cli
