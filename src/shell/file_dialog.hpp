// The system's open dialog for one file.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "src/shell/page_host.hpp"

namespace zorl_cli::shell {

// Shows the dialog with `filters` (each a name and its extensions) and waits for the user:
// the chosen file's path (UTF-8), none when the dialog was cancelled, or an error text.
std::expected<std::optional<std::string>, std::string> open_file_dialog(
    const std::vector<FileFilter>& filters);

// The dialog's filter text: "name\0*.a;*.b\0...\0".
std::wstring dialog_filter_text(const std::vector<FileFilter>& filters);

}  // namespace zorl_cli::shell
