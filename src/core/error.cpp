/*
 * Builds the client's error records and turns system errors and exceptions into readable UTF-8
 * text. Both from_io overloads end in one place, so an I/O failure has the same message form and
 * hint whichever error type it came from. A record starts with a code and a message, gains a
 * reason or hint through the chained with_ calls, and leaves as JSON or as an event.
 */
#include "src/core/error.hpp"

#include <filesystem>
#include <system_error>

#include "base/file.hpp"

namespace zorl_cli {

AppError AppError::make(std::string_view code, std::string message) {
    return AppError(code, std::move(message));
}

AppError AppError::not_found(std::string message) {
    return AppError(codes::not_found, std::move(message));
}

std::string system_text(const std::error_code& ec) {
    if (ec.category() == std::system_category())
        return zorl::base::system_message(static_cast<std::uint32_t>(ec.value()));
    return ec.message();
}

std::string exception_text(const std::exception& e) {
    // filesystem_error derives from system_error, so it has to be tested first or the branch below
    // would take it and the paths would not be listed.
    if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
        std::string text = system_text(fs->code());
        for (const auto* p : {&fs->path1(), &fs->path2()})
            if (!p->empty()) text += " [" + zorl::base::path_to_utf8(*p) + "]";
        return text;
    }
    if (const auto* se = dynamic_cast<const std::system_error*>(&e);
        se && se->code().category() == std::system_category()) {
        // what() is the caller's text, ": " and the ANSI message.
        std::string text = se->what();
        const std::string ansi = se->code().message();
        const std::string own = system_text(se->code());
        // The last match is replaced because the system message stands at the end and the caller's
        // text may contain the same words. An empty message is excluded since rfind would find it
        // at the very end.
        if (const auto at = text.rfind(ansi); !ansi.empty() && at != std::string::npos)
            return text.replace(at, ansi.size(), own);
        // When the ANSI message is not found inside what(), the system text stands alone and the
        // caller's text is dropped.
        return own;
    }
    return e.what();
}

AppError AppError::from_io(const std::error_code& ec) {
    // Windows error codes get the system's own text, like every other Win32 failure.
    return AppError(codes::internal, "读写本地文件失败：" + system_text(ec))
        .with_hint("重试一次；仍然失败就检查应用数据目录的权限。");
}

AppError AppError::from_io(const zorl::base::Win32Error& err) {
    return from_io(std::error_code(static_cast<int>(err.code), std::system_category()));
}

AppError AppError::with_reason(std::string reason) && {
    reason_ = std::move(reason);
    return std::move(*this);
}

AppError AppError::with_hint(std::string hint) && {
    hint_ = std::move(hint);
    return std::move(*this);
}

AppError AppError::with_reason(std::string reason) const& {
    // The copy is a temporary, so this call picks the && overload; calling with_reason on *this
    // directly would recurse without end.
    return AppError(*this).with_reason(std::move(reason));
}

AppError AppError::with_hint(std::string hint) const& {
    return AppError(*this).with_hint(std::move(hint));
}

nlohmann::ordered_json AppError::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["code"] = std::string(code_);
    j["message"] = message_;
    j["reason"] = reason_;
    j["hint"] = hint_;
    return j;
}

std::string AppError::to_json_text() const {
    // The indent of -1 gives a single line. The replace handler puts U+FFFD in place of invalid
    // UTF-8, where the default handler would throw.
    return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void emit_action_error(EventSink& app, const AppError& record) {
    (void)app.emit("action-error", record.to_json());
}

}  // namespace zorl_cli
