// The messages of the page's socket (no network code here):
//
//   page to host   {"id": N, "kind": "invoke", "command": "<name>", "args": {...}}
//                  {"id": N, "kind": "open_file", "filters": [{"name": ..., "extensions": [...]}]}
//                  {"id": N, "kind": "write_clipboard", "text": "..."}
//   host to page   {"id": N, "ok": reply} or {"id": N, "err": rejection}, in any order
//                  {"event": "<name>", "payload": ...}, in the order of the emits
//
// N is a whole number the page picks; the answer carries it back. A rejection value reaches
// the page unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorl_cli::shell {

// A command's reply, or its rejection value, which the page receives unchanged.
using CommandResult = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;
// Runs the command `name` with the argument object `args`.
using CommandHandler =
    std::function<CommandResult(std::string_view name, const nlohmann::ordered_json& args)>;

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot: "json"
};
// The open dialog for one file: its path, none when cancelled, or an error text.
using OpenFileDialog = std::function<std::expected<std::optional<std::string>, std::string>(
    const std::vector<FileFilter>& filters)>;
// Puts text on the clipboard, or an error text.
using ClipboardWriter = std::function<std::expected<void, std::string>(std::string_view text)>;

// The filter the open dialog uses when the page names none.
std::vector<FileFilter> default_file_filters();

// One call of the page.
struct PageCall {
    enum class Kind { invoke, open_file, write_clipboard };

    std::uint64_t id = 0;
    Kind kind = Kind::invoke;
    std::string command;              // invoke
    nlohmann::ordered_json args;      // invoke: always an object
    std::vector<FileFilter> filters;  // open_file: never empty
    std::string text;                 // write_clipboard
};

// A message that is not a well-formed call: with its id, it is answered with `message` as
// the rejection; without one it cannot be answered.
struct CallError {
    std::optional<std::uint64_t> id;
    std::string message;
};

std::expected<PageCall, CallError> read_call(std::string_view text);

// What the three kinds of call run.
struct CallHandlers {
    CommandHandler invoke;
    OpenFileDialog open_file;
    ClipboardWriter write_clipboard;
};

// Runs the call (on the calling thread) and answers it; a handler that throws is a
// rejection with the exception's text as the user reads it (exception_text).
CommandResult run_call(const PageCall& call, const CallHandlers& handlers);

// {"id": id, "ok": value} or {"id": id, "err": value}. A value that cannot be serialised
// turns into a rejection with the serialiser's text.
std::string reply_message(std::uint64_t id, const CommandResult& result);

}  // namespace zorl_cli::shell
