/*
 * Thin wrappers for the page: status and check turn a snapshot into ordered JSON, while install
 * turns success into JSON null and passes its error text on unchanged.
 */
#include "src/update/commands.hpp"

namespace zorl_cli::update::commands {

nlohmann::ordered_json app_update_status(UpdateManager& manager) {
    return snapshot(manager).to_json();
}

nlohmann::ordered_json app_update_check(const std::shared_ptr<UpdateManager>& manager,
                                        bool manual) {
    return check(manager, manual).to_json();
}

std::expected<nlohmann::ordered_json, std::string> app_update_install(UpdateManager& manager) {
    if (auto done = install(manager); !done) return std::unexpected(done.error());
    return nlohmann::ordered_json(nullptr);
}

}  // namespace zorl_cli::update::commands
