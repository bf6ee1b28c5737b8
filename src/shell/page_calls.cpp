/*
 * Turns a text message from the page into a checked call, runs it through the handler for its
 * kind, and builds the JSON text of the answer. read_call does the checking, so run_call can use
 * the fields of the call's kind as they are. The id travels in PageCall or CallError to
 * reply_message, which is how the page matches answers that come back out of order. No state is
 * kept between calls.
 */
#include "src/shell/page_calls.hpp"

#include <fmt/format.h>

#include "src/core/error.hpp"

namespace zorl_cli::shell {

using json = nlohmann::ordered_json;

std::vector<FileFilter> default_file_filters() { return {{"sing-box 配置", {"json"}}}; }

namespace {

std::string malformed(std::string_view what) { return fmt::format("页面调用格式不对：{}", what); }

// Missing or null filters give an empty list, which read_call replaces with the default; nullopt
// means the filters are malformed. One bad entry rejects the whole list.
std::optional<std::vector<FileFilter>> read_filters(const json& call) {
    std::vector<FileFilter> filters;
    const auto it = call.find("filters");
    if (it == call.end() || it->is_null()) return filters;
    if (!it->is_array()) return std::nullopt;
    for (const auto& f : *it) {
        if (!f.is_object()) return std::nullopt;
        const auto name = f.find("name");
        const auto extensions = f.find("extensions");
        if (name == f.end() || !name->is_string() || extensions == f.end() ||
            !extensions->is_array())
            return std::nullopt;
        FileFilter filter{name->get<std::string>(), {}};
        for (const auto& e : *extensions) {
            if (!e.is_string()) return std::nullopt;
            filter.extensions.push_back(e.get<std::string>());
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

}  // namespace

std::expected<PageCall, CallError> read_call(std::string_view text) {
    // With exceptions turned off, bad JSON comes back as a discarded value instead of a throw.
    auto call = json::parse(text, nullptr, false);
    if (call.is_discarded() || !call.is_object())
        return std::unexpected(CallError{std::nullopt, malformed("不是 JSON 对象")});
    const auto id = call.find("id");
    // Accepts 0 and 7, but not -1, 7.0 or "7". Errors up to this point carry no id, so the caller
    // cannot answer them.
    if (id == call.end() || !id->is_number_unsigned())
        return std::unexpected(CallError{std::nullopt, malformed("缺少编号")});

    PageCall out;
    out.id = id->get<std::uint64_t>();
    // Usable only once out.id is set: each later error carries the id, so the page gets a
    // rejection for that call.
    auto fail = [&](std::string message) {
        return std::unexpected(CallError{out.id, std::move(message)});
    };
    const auto kind = call.find("kind");
    if (kind == call.end() || !kind->is_string()) return fail(malformed("缺少调用类型"));
    const auto& k = kind->get_ref<const std::string&>();
    if (k == "invoke") {
        out.kind = PageCall::Kind::invoke;
        const auto command = call.find("command");
        if (command == call.end() || !command->is_string() ||
            command->get_ref<const std::string&>().empty())
            return fail(malformed("缺少命令名"));
        out.command = command->get<std::string>();
        const auto args = call.find("args");
        if (args == call.end() || args->is_null()) {
            // Absent or null arguments become {}, which keeps the rule that args is always an
            // object for invoke.
            out.args = json::object();
        } else if (args->is_object()) {
            out.args = std::move(*args);
        } else {
            return fail(malformed("参数不是 JSON 对象"));
        }
    } else if (k == "open_file") {
        out.kind = PageCall::Kind::open_file;
        auto filters = read_filters(call);
        if (!filters) return fail(malformed("文件筛选不对"));
        // An explicit empty array also ends up here, so filters is never empty for open_file.
        out.filters = filters->empty() ? default_file_filters() : std::move(*filters);
    } else if (k == "write_clipboard") {
        out.kind = PageCall::Kind::write_clipboard;
        const auto t = call.find("text");
        if (t == call.end() || !t->is_string()) return fail("缺少要复制的文本");
        out.text = t->get<std::string>();
    } else {
        return fail(malformed("未知的调用类型"));
    }
    return out;
}

// A handler left unset is answered with a rejection, since calling an empty std::function would
// throw. Only exceptions derived from std::exception are caught; others pass to the caller.
CommandResult run_call(const PageCall& call, const CallHandlers& handlers) {
    try {
        switch (call.kind) {
            case PageCall::Kind::invoke:
                if (!handlers.invoke) return std::unexpected(json("命令尚不可用"));
                return handlers.invoke(call.command, call.args);
            case PageCall::Kind::open_file: {
                if (!handlers.open_file) return std::unexpected(json("无法打开文件选择框"));
                auto chosen = handlers.open_file(call.filters);
                if (!chosen) return std::unexpected(json(chosen.error()));
                // The outer level of chosen is success or error, the inner one a path or nothing.
                // A cancelled dialog is thus a successful null, not a rejection.
                return *chosen ? json(**chosen) : json(nullptr);
            }
            case PageCall::Kind::write_clipboard: {
                if (!handlers.write_clipboard) return std::unexpected(json("无法写入剪贴板"));
                auto written = handlers.write_clipboard(call.text);
                if (!written) return std::unexpected(json(written.error()));
                return json(nullptr);
            }
        }
    } catch (const std::exception& e) {
        return std::unexpected(json(exception_text(e)));
    }
    // Reached only if kind holds a value outside the enumerators.
    return std::unexpected(json(malformed("未知的调用类型")));
}

std::string reply_message(std::uint64_t id, const CommandResult& result) {
    json message = json::object();
    message["id"] = id;
    if (result)
        message["ok"] = *result;
    else
        message["err"] = result.error();
    // dump throws when a string in the result is not valid UTF-8. The message is then rebuilt as a
    // rejection under the same id, so the page's call still gets an answer.
    try {
        return message.dump();
    } catch (const nlohmann::json::exception& e) {
        json failed = json::object();
        failed["id"] = id;
        failed["err"] = e.what();
        // The replace handler puts U+FFFD in place of invalid bytes, so this second dump does not
        // fail over the error text's encoding.
        return failed.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

}  // namespace zorl_cli::shell
