// zorl-cli as the update tests run it: the product with an update ready to install, whose
// install is the real hand-over with this program's own clean-up before exit. The test
// names the package and its minisign files (ZORL_TEST_UPDATE_PACKAGE, ..._SIGNATURE,
// ..._KEY); ZORL_TEST_SYSTEMROOT replaces SYSTEMROOT (where msiexec.exe is looked for).
//
// With ZORL_TEST_HANDOVER_HOLD naming a file, each hand-over stops after the clean-up: it
// asks for the window once more, as a tray action that fails meanwhile would, writes the
// file's name followed by ".held", and goes on once the file exists.
#include <windows.h>

#include <chrono>
#include <thread>

#include "base/file.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "src/app/desktop.hpp"
#include "src/app/lifecycle.hpp"
#include "tests/fixtures/update_packages/hand_over_updater.hpp"

namespace {

using namespace zorl_cli;

std::string read_named(const wchar_t* variable) {
    const auto path = zorl::base::environment_variable(variable);
    if (!path) return {};
    auto bytes = zorl::base::read_file(*path);
    return bytes ? std::move(*bytes) : std::string();
}

// The clean-up, then the hold.
std::function<void()> held(std::function<void()> clean_up, std::weak_ptr<app::Application> weak,
                           const std::wstring& hold) {
    return [clean_up = std::move(clean_up), weak, hold] {
        clean_up();
        if (auto app = weak.lock())
            lifecycle::report_action_error(*app, AppError::make(codes::internal, "托盘操作失败"));
        (void)zorl::base::FileHandle(::CreateFileW((hold + L".held").c_str(), GENERIC_WRITE, 0,
                                                   nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                                   nullptr));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::GetFileAttributesW(hold.c_str()) == INVALID_FILE_ATTRIBUTES &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
}

std::shared_ptr<update::UpdateManager> ready_update(const app::AppHandle& app) {
    auto manager = std::make_shared<update::UpdateManager>(std::static_pointer_cast<EventSink>(app),
                                                           app::update_options(app));
    auto settings = app::updater_settings(app);
    settings.public_key = zorl::test::update::minisign_b64(read_named(L"ZORL_TEST_UPDATE_KEY"));
    if (const auto hold = zorl::base::environment_variable(L"ZORL_TEST_HANDOVER_HOLD"))
        settings.before_exit = held(settings.before_exit, app, *hold);
    update::Release release;
    release.version = "1.2.0";
    release.url = "https://localhost/unused";
    release.signature = zorl::test::update::minisign_b64(read_named(L"ZORL_TEST_UPDATE_SIGNATURE"));
    const std::string package = read_named(L"ZORL_TEST_UPDATE_PACKAGE");
    std::lock_guard lock(manager->mutex);
    manager->state.status = update::AppUpdateStatus::ready;
    manager->state.version = release.version;
    manager->state.size = package.size();
    manager->state.percent = 100;
    manager->state.pending_update =
        update::PendingUpdate{release, std::make_shared<zorl::test::update::HandOverUpdater>(
                                           settings, std::vector<std::wstring>{})};
    manager->state.installer_bytes = std::vector<std::uint8_t>(package.begin(), package.end());
    return manager;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (const auto root = zorl::base::environment_variable(L"ZORL_TEST_SYSTEMROOT"))
        ::SetEnvironmentVariableW(L"SYSTEMROOT", root->c_str());
    auto steps = app::SetupSteps::real();
    steps.create_updates = ready_update;
    steps.background_check = [](std::shared_ptr<update::UpdateManager>) {};
    return app::run(steps);
}
