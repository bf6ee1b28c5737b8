#include "src/bin/zorl-cli-proxy-guard/run_windows.hpp"

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/file_lock.hpp"
#include "base/win.hpp"
#include "src/proxy/guard/guard.hpp"
#include "src/proxy/guard/guard_backend.hpp"
#include "src/proxy/guard_launch.hpp"
#include "src/proxy/lease.hpp"

namespace zorl_cli_proxy_guard::run_windows {
namespace {

namespace fs = std::filesystem;
namespace log = zorl::base::log;
namespace proxy = zorl_cli::proxy;

constexpr std::string_view kTarget = "zorl_cli_proxy_guard::run_windows";

// One line per record, "[LEVEL] message", appended to the log file, which is opened anew
// for every record; a record that cannot be written is lost.
class FileLogger final : public log::Logger {
  public:
    explicit FileLogger(fs::path path) : path_(std::move(path)) {}

    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& record) override {
        std::string line = "[";
        line += log::level_name(record.level);
        line += "] ";
        line += record.message;
        line += '\n';
        const zorl::base::FileHandle file(::CreateFileW(
            path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file) (void)zorl::base::write_all(file.get(), line);
    }
    void flush() override {}

  private:
    fs::path path_;
};

}  // namespace

int main() {
    // An empty value would put the per-user folder below whatever the working folder is.
    const auto profile = zorl::base::environment_variable(L"USERPROFILE");
    if (!profile || profile->empty()) {
        zorl::base::write_standard_error("zorl-cli-proxy-guard: USERPROFILE 未设置，无法定位数据目录\n");
        return 0;
    }
    const fs::path folder = fs::path(*profile) / L".zorl-cli";
    (void)zorl::base::create_folders(folder / L"logs");
    log::set_logger(std::make_unique<FileLogger>(folder / L"logs" / L"proxy-guard.log"));
    log::set_max_level(log::LevelFilter::info);

    auto lock = zorl::base::file_lock::try_lock_file(folder / zorl::base::path_from_utf8(zorl_cli::guard::kGuardLockFile));
    if (!lock) {
        log::error(kTarget, "获取看门狗单实例锁失败：{}", lock.error().describe());
        return 0;
    }
    if (std::holds_alternative<zorl::base::file_lock::WouldBlock>(*lock)) {
        log::info(kTarget, "另一个看门狗已在运行，退出");
        return 0;
    }
    const WindowsGuardBackend backend;
    (void)watch(folder, backend);
    return 0;  // the single-instance lock goes with its handle
}

}  // namespace zorl_cli_proxy_guard::run_windows
