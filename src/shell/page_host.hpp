// The page host: a small HTTP server on 127.0.0.1 (a port the system picks) that serves
// the embedded page to the window and carries the page's calls into the client:
//
//   GET  /, /index.html, /assets/...   the embedded page
//   GET  /api/socket                   the page's one WebSocket: its calls, answered by id
//                                      in any order, and the core's events, in order (the
//                                      messages are those of page_calls.hpp)
//
// Every request, the upgrade included, passes the access check of page_access first (403
// otherwise); an upgrade whose Sec-WebSocket-Key is not the base64 of 16 bytes then gets
// 400. One thread serves every connection without ever waiting for a call: each call runs
// as a job of the task pool, so a slow call holds up neither another call nor an event.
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
#include "src/shell/page_calls.hpp"

namespace zorl_cli::shell {

struct PageHostOptions {
    CommandHandler invoke;
    OpenFileDialog open_file;
    ClipboardWriter write_clipboard;
    // Largest request body, and largest message on the page's socket, accepted; a larger
    // body gets 413, a larger message closes the socket with the "too big" code.
    std::size_t max_body = 4 * 1024 * 1024;
    // An idle socket is pinged this often; a page that answers nothing for twice as long
    // is disconnected.
    std::chrono::milliseconds keep_alive{15000};
    // The session secret; a fresh random one when not given.
    std::optional<std::string> secret;
    // A failed accept (no handles left, say) is tried again after a pause that starts at
    // `accept_retry_first` and doubles up to `accept_retry_max`; an accept that succeeds
    // starts the pauses afresh. Each run of failures is logged once.
    std::chrono::milliseconds accept_retry_first{50};
    std::chrono::milliseconds accept_retry_max{1000};
    // Asked before each accept is started: a Windows socket error makes that accept fail
    // with it at once, as when the system refuses it (tests). 0 or none: a real accept.
    std::function<int()> accept_fault;
};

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

    // Stops listening and closes every connection at once. Calls still running go on in
    // the task pool and their answers are dropped; nothing here waits for them.
    // Idempotent; the destructor calls it.
    void stop();

    struct Impl;

  private:
    explicit PageHost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorl_cli::shell
