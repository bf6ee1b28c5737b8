/*
 * Checks how an AppError is built, turned into JSON and delivered as an event. A factory sets the
 * code and message, with_reason and with_hint give the error with a text replaced, and from_io,
 * system_text and exception_text turn system errors and exceptions into readable text. The last
 * test passes an error to a sink that records the event and may then refuse it.
 */
#include "src/core/error.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "base/win_error.hpp"
#include "tests/support/log_capture.hpp"

namespace zorl_cli {
namespace {

TEST(AppError, WritesAllFourMembersInOrder) {
    const AppError e = AppError::make(codes::internal, "出错了");
    // The raw text is compared, not a parsed object, so the member order and the presence of empty
    // members count.
    EXPECT_EQ(e.to_json_text(), R"({"code":"INTERNAL","message":"出错了","reason":"","hint":""})");
    EXPECT_EQ(e.to_json().dump(), e.to_json_text());
    EXPECT_EQ(e.what(), "出错了");
}

TEST(AppError, BuildersReplaceTextsAndEscapeOnlyWhatJsonNeeds) {
    const AppError e = AppError::not_found("没有\"它\"\n")
                           .with_reason("first")
                           .with_reason("second\x01\x7f")
                           .with_hint("刷新列表。");
    EXPECT_EQ(e.code(), "NOT_FOUND");
    EXPECT_EQ(e.reason(), "second\x01\x7f");
    EXPECT_EQ(e.to_json_text(),
              "{\"code\":\"NOT_FOUND\",\"message\":\"没有\\\"它\\\"\\n\",\"reason\":"
              "\"second\\u0001\x7f\","
              "\"hint\":\"刷新列表。\"}");
}

TEST(AppError, FileSystemErrorsCarryTheSystemText) {
    std::error_code ec;
    (void)std::filesystem::file_size("C:\\no\\such\\file.json", ec);
    ASSERT_TRUE(ec);
    const AppError e = AppError::from_io(ec);
    EXPECT_EQ(e.code(), "INTERNAL");
    EXPECT_EQ(e.message(), "读写本地文件失败：" + ec.message());
    EXPECT_EQ(e.reason(), "");
    EXPECT_EQ(e.hint(), "重试一次；仍然失败就检查应用数据目录的权限。");
    // A bare Windows error code takes the same route and gets the same prefix.
    EXPECT_EQ(AppError::from_io(zorl::base::Win32Error{ERROR_FILE_NOT_FOUND}).message(),
              "读写本地文件失败：" + zorl::base::system_message(ERROR_FILE_NOT_FOUND));
}

// Texts built from a Windows system error carry the system's message in UTF-8, never the
// ANSI text of error_code::message() (GBK on a Chinese system; it also drops the full stop).
TEST(AppError, SystemErrorTextsAreTheSystemsUtf8Message) {
    const std::error_code denied(ERROR_ACCESS_DENIED, std::system_category());
    const std::string own = zorl::base::system_message(ERROR_ACCESS_DENIED);
    EXPECT_EQ(system_text(denied), own);
    EXPECT_TRUE(zorl::base::is_valid_utf8(system_text(denied)));
    EXPECT_EQ(AppError::from_io(denied).message(), "读写本地文件失败：" + own);

    struct Case {
        // An exception_ptr keeps the dynamic type, so one table can hold exceptions of different
        // classes.
        std::exception_ptr thrown;
        std::string text;
    };
    const std::filesystem::path odd = L"C:\\配置\\节点.json";
    // The text given to a system_error stays in front: open, a colon, then the system's message.
    // For the filesystem_error the word rename does not appear; the message comes first and the
    // path follows in brackets.
    const Case cases[] = {
        {std::make_exception_ptr(std::system_error(denied, "open")), "open: " + own},
        {std::make_exception_ptr(std::system_error(denied)), own},
        {std::make_exception_ptr(std::filesystem::filesystem_error("rename", odd, denied)),
         own + " [C:\\配置\\节点.json]"},
        // Other categories and other exceptions keep their own text.
        {std::make_exception_ptr(
             std::system_error(std::make_error_code(std::errc::timed_out), "wait")),
         "wait: " + std::make_error_code(std::errc::timed_out).message()},
        {std::make_exception_ptr(std::runtime_error("任务失败")), "任务失败"},
    };
    for (const auto& c : cases) {
        try {
            // Thrown again and caught by base reference, so exception_text has to find the real
            // class by itself.
            std::rethrow_exception(c.thrown);
        } catch (const std::exception& e) {
            EXPECT_EQ(exception_text(e), c.text) << e.what();
            EXPECT_TRUE(zorl::base::is_valid_utf8(exception_text(e)));
        }
    }
}

// A page host that records what it was given, or fails every delivery.
class RecordingSink : public EventSink {
  public:
    explicit RecordingSink(bool fail) : fail_(fail) {}
    std::expected<void, std::string> emit(std::string_view event,
                                          const nlohmann::ordered_json& payload) override {
        // Recorded before the failure is reported, so a test can see an attempt that was refused
        // as well.
        sent.emplace_back(std::string(event), payload.dump());
        if (fail_) return std::unexpected(std::string("window is gone"));
        return {};
    }
    std::vector<std::pair<std::string, std::string>> sent;

  private:
    bool fail_;
};

TEST(AppError, ActionErrorEventCarriesTheRecordAndSwallowsDeliveryFailures) {
    const AppError e = AppError::make(codes::internal, "唤醒后重连失败").with_hint("手动连接。");
    for (const bool fail : {false, true}) {
        zorl::test::LogCapture logs;
        RecordingSink sink(fail);
        emit_action_error(sink, e);
        // One entry in both rounds: a refused delivery is not tried again, and emit_action_error
        // returns normally.
        ASSERT_EQ(sink.sent.size(), 1u);
        EXPECT_EQ(sink.sent[0].first, "action-error");
        EXPECT_EQ(sink.sent[0].second, e.to_json_text());
        EXPECT_TRUE(logs.records().empty());
    }
}

}  // namespace
}  // namespace zorl_cli
