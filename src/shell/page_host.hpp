// The page host: a small HTTP server on 127.0.0.1 (a port the system picks) that serves
// the embedded page to the window and carries the page's calls into the client:
//
//   GET  /, /index.html, /assets/...   the embedded page
//   POST /api/invoke/<command>         body: the argument object; answer {"ok": reply}
//                                      or {"err": rejection}, the rejection as given
//   GET  /api/events                   Server-Sent Events, one frame per core event
//   POST /api/dialog/open-file         body {"filters": [...]}: {"ok": path or null}
//   POST /api/clipboard                body {"text": ...}: {"ok": null} or {"err": text}
//
// Every request passes the access check of page_access first. Each connection is served
// on a thread of its own, so a long command holds up only the call that made it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/shell/event_hub.hpp"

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

struct PageHostOptions {
    CommandHandler invoke;
    OpenFileDialog open_file;
    ClipboardWriter write_clipboard;
    // Largest request body accepted; larger ones get 413.
    std::size_t max_body = 4 * 1024 * 1024;
    // A comment line is sent on an idle event stream this often, so that a page that went
    // away is noticed.
    std::chrono::milliseconds keep_alive{15000};
    // The session secret; a fresh random one when not given.
    std::optional<std::string> secret;
};

// The filter the open dialog uses when the page names none.
std::vector<FileFilter> default_file_filters();

class PageHost {
  public:
    // Binds 127.0.0.1 on a free port and starts serving; the events of `events` go to the
    // pages, which must outlive the host.
    static std::expected<std::unique_ptr<PageHost>, std::string> start(EventHub& events,
                                                                       PageHostOptions options);
    ~PageHost();
    PageHost(const PageHost&) = delete;
    PageHost& operator=(const PageHost&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    std::string origin() const;
    // The link that opens the page and hands it the session (holds the secret: never log it).
    std::string session_url() const;

    // Stops listening, disconnects the pages and waits for every connection to end.
    // Idempotent; the destructor calls it.
    void stop();

    struct Impl;

  private:
    explicit PageHost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorl_cli::shell
