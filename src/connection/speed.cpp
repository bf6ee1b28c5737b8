/*
 * Asks the kernel's controller to time a fetch through one outbound and turns the answer into a
 * delay or an error text. One function makes a single request, the other wraps it with one retry
 * after a pause. Neither keeps state between calls. The stop token reaches both the request and
 * the pause, so a worker can be ended in either.
 */
#include "src/connection/speed.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/task.hpp"
#include "base/text.hpp"
#include "src/connection/controller.hpp"

namespace zorl_cli::speed {

ProbeOutcome probe_delay(const http_client::Client& http, std::string_view addr,
                         std::string_view secret, std::string_view tag, const Timing& timing,
                         std::stop_token stop) {
    http_client::Request req;
    req.url = fmt::format("http://{}/proxies/{}/delay?timeout={}&url={}", addr,
                          controller::encode_segment(tag), kKernelTimeoutMs,
                          controller::encode_query_value(kTestUrl));
    req.headers.push_back(controller::authorization(secret));
    req.timeout = timing.request_limit;
    req.stop = std::move(stop);
    auto resp = http.send(req);
    if (!resp) return std::unexpected("控制口请求失败：" + resp.error().message);
    std::string body;
    // A body that cannot be read stays empty and the status still decides the error; with a 2xx
    // status the empty text then fails as not being JSON.
    if (auto read = resp->read_all(controller::kBodyLimit)) body = std::move(*read);
    const int status = resp->status();
    if (status == 404) return std::unexpected(std::string("节点还没生效"));
    if (status < 200 || status > 299) {
        // Made valid UTF-8 before the cut, so the limit of 120 counts characters of well-formed
        // text.
        const std::string text = zorl::base::sanitize_utf8(body);
        return std::unexpected(fmt::format("测速失败（HTTP {}）：{}",
                                           controller::status_text(status),
                                           zorl::base::take_chars(text, 120)));
    }
    // The `false` turns parse exceptions off; bad input comes back as a discarded value instead.
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded()) return std::unexpected(std::string("测速响应不是 JSON"));
    if (doc.is_object()) {
        const auto delay = doc.find("delay");
        // Integers only: a float, a negative number or a text is no delay.
        if (delay != doc.end() && delay->is_number_unsigned()) return delay->get<std::uint64_t>();
    }
    return std::unexpected(std::string("测速响应缺少 delay"));
}

ProbeOutcome test_worker(const http_client::Client& http, std::string_view addr,
                         std::string_view secret, std::string_view tag, std::stop_token stop,
                         const Timing& timing) {
    auto first = probe_delay(http, addr, secret, tag, timing, stop);
    if (first) return first;
    if (!zorl::base::sleep_for(timing.retry_pause, stop)) return first;
    auto second = probe_delay(http, addr, secret, tag, timing, stop);
    if (second) return second;
    return first;
}

}  // namespace zorl_cli::speed
