// Text to the system clipboard, for the page's copy buttons.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zorl_cli::shell {

// Replaces the clipboard's contents with `text` (UTF-8); an error text when the clipboard
// could not be opened (another program holds it) or written.
std::expected<void, std::string> write_clipboard_text(std::string_view text);

}  // namespace zorl_cli::shell
