/*
 * Tests the registry wrapper against the real registry of the current user. The fixture gives each
 * test a path to work under and removes what was made there, while the tests create, open, move
 * and close keys and pass values through the write and query helpers. Text travels as raw bytes,
 * so the last test checks the conversion back to a string by itself, without a registry.
 */
#include "base/registry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorl::base::registry {
namespace {

// A key of its own under HKCU\Software for each test, deleted with everything in it.
class RegistryTest : public ::testing::Test {
  protected:
    // Also runs after a failed assertion. The result is ignored, since there may be no key to
    // delete.
    void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str()); }

    // The process id keeps test programs that run at the same time apart; the tick count tells
    // later runs apart when an id comes round again.
    const std::wstring path_ = L"Software\\zorl-cli-tests\\registry-" +
                               std::to_wstring(::GetCurrentProcessId()) + L"-" +
                               std::to_wstring(::GetTickCount64());
};

TEST_F(RegistryTest, CreatesAKeyAndReadsBackWhatWasWritten) {
    // Opening fails while the key does not exist; creating makes it with its parents.
    const auto missing = RegKey::open(HKEY_CURRENT_USER, path_, KEY_READ);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));

    auto created = RegKey::create(HKEY_CURRENT_USER, path_ + L"\\inner", KEY_ALL_ACCESS);
    ASSERT_TRUE(created.has_value()) << created.error().describe();
    EXPECT_TRUE(created->valid());
    ASSERT_EQ(set_reg_text(created->get(), L"name", L"值 with text"), ERROR_SUCCESS);
    ASSERT_EQ(set_reg_text(created->get(), L"empty", L""), ERROR_SUCCESS);

    // A second create opens the existing key.
    auto again = RegKey::create(HKEY_CURRENT_USER, path_ + L"\\inner", KEY_READ);
    ASSERT_TRUE(again.has_value());
    auto opened = RegKey::open(HKEY_CURRENT_USER, path_ + L"\\inner", KEY_READ);
    ASSERT_TRUE(opened.has_value());
    // Pointers let the loop visit both keys without copying or moving them.
    for (const RegKey* key : {&*again, &*opened}) {
        const auto value = query_reg_value(key->get(), L"name");
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
        // The stored size counts the closing NUL in bytes: 11 characters and the NUL are 12 units
        // of two bytes, which makes 24.
        EXPECT_EQ(value->data.size(), (std::wstring(L"值 with text").size() + 1) * 2);
        EXPECT_EQ(reg_text(value->data), L"值 with text");
        const auto empty = query_reg_value(key->get(), L"empty");
        ASSERT_TRUE(empty.has_value());
        EXPECT_EQ(reg_text(empty->data), L"");
    }
}

TEST_F(RegistryTest, AMissingValueIsNotFound) {
    auto key = RegKey::create(HKEY_CURRENT_USER, path_, KEY_ALL_ACCESS);
    ASSERT_TRUE(key.has_value());
    const auto value = query_reg_value(key->get(), L"absent");
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, AKeyClosesOnceAndMoves) {
    auto key = RegKey::create(HKEY_CURRENT_USER, path_, KEY_ALL_ACCESS);
    ASSERT_TRUE(key.has_value());
    RegKey moved(std::move(*key));
    // The expected object still holds a RegKey after the move, but one that no longer has a key to
    // close.
    EXPECT_FALSE(key->valid());
    EXPECT_TRUE(moved.valid());
    EXPECT_EQ(set_reg_text(moved.get(), L"v", L"x"), ERROR_SUCCESS);
    moved.reset();
    EXPECT_FALSE(moved.valid());
}

TEST(RegistryText, DropsTrailingNulsAndKeepsInnerOnes) {
    // Read as little-endian pairs these ten bytes are the five units a, NUL, b, NUL, NUL; the last
    // two are dropped and three remain.
    const std::vector<BYTE> bytes = {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0};
    EXPECT_EQ(reg_text(bytes), std::wstring(L"a\0b", 3));
    EXPECT_EQ(reg_text({}), L"");
    EXPECT_EQ(reg_text({'x'}), L"");  // an odd byte is no unit
}

}  // namespace
}  // namespace zorl::base::registry
