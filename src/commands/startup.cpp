#include "src/commands/startup.hpp"

#include "base/log.hpp"
#include "src/profiles/store.hpp"

namespace zorl_cli::startup {
namespace {

namespace log = zorl::base::log;
constexpr std::string_view kCommands = "zorl_cli_lib::commands";

bool needs_recheck(const Profile& p) {
    return p.kernel_check == KernelCheck::unavailable && p.node_count > 0;
}

}  // namespace

void startup_recheck(EventSink& app, AppState& state, const RunCheck& check) {
    auto index = store::load_index(state.profiles);
    if (!index) {
        log::warn(kCommands, "补检内核时读配置列表失败 code={}", index.error().code());
        return;
    }
    bool changed = false;
    for (const Profile& listed : index->profiles) {
        if (!needs_recheck(listed)) continue;
        // One profile at a time, so that a refresh can run between two of them.
        auto permit = state.op_lock.acquire();
        auto fresh = store::get(state.profiles, listed.id);
        if (!fresh || !*fresh || !needs_recheck(**fresh)) continue;
        auto dir = store::profile_dir(state.profiles, listed.id);
        if (!dir) continue;
        const auto file = *dir / L"runtime.json";
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        const auto outcome = check ? check(file)
                                   : kernel_check::run_check(state.kernel_path, state.data_dir, file);
        if (outcome.kind != kernel_check::CheckOutcome::Kind::passed) continue;
        auto marked = store::mark_kernel_passed(state.profiles, listed.id);
        if (!marked) {
            log::warn(kCommands, "补检内核后写回失败 id={} code={}", listed.id,
                      marked.error().code());
        } else if (*marked == store::MarkOutcome::changed) {
            changed = true;
        }
    }
    if (changed) (void)app.emit("profiles-changed", nullptr);
}

}  // namespace zorl_cli::startup
