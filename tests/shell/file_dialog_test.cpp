#include "src/shell/file_dialog.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <iterator>

namespace {

TEST(FileDialog, FilterTextNamesEachFilterAndItsPatterns) {
    using zorl_cli::shell::dialog_filter_text;
    // The dialog reads pairs of NUL-ended texts up to an empty one.
    auto text = [](const auto& literal) { return std::wstring(literal, std::size(literal) - 1); };
    EXPECT_EQ(dialog_filter_text(zorl_cli::shell::default_file_filters()),
              text(L"sing-box 配置\0*.json\0\0"));
    // A pattern character in an extension would widen the filter: that extension is left out,
    // and a filter left without extensions is dropped.
    EXPECT_EQ(dialog_filter_text({{"配置", {"json", "txt"}}, {"全部", {"*"}}, {"x", {"a;*"}}}),
              text(L"配置\0*.json;*.txt\0\0"));
}

TEST(FileDialog, ItsLibraryIsNotLoadedBeforeTheDialogOpens) {
    // This program calls the dialog (below, never reached), as the client does; the library
    // and what it brings along are loaded only when the dialog first opens.
    volatile bool never = false;
    if (never) (void)zorl_cli::shell::open_file_dialog({});
    EXPECT_EQ(::GetModuleHandleW(L"comdlg32.dll"), nullptr);
}

}  // namespace
