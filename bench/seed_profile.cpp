// seed_profile DATA_FOLDER CONFIG_FILE: stores CONFIG_FILE as the system-proxy profile "bench"
// in the client's data folder and makes it the active one, for bench/idle_cost.sh.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/file.hpp"
#include "base/text.hpp"
#include "src/profiles/store.hpp"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: seed_profile DATA_FOLDER CONFIG_FILE\n");
        return 2;
    }
    std::ifstream in{std::filesystem::path(argv[2]), std::ios::binary};
    std::stringstream text;
    text << in.rdbuf();
    auto store = zorl_cli::ProfileStore::open(argv[1]);
    if (!store) return 1;
    zorl_cli::Profile p;
    p.id = "bench";
    p.name = "bench";
    p.connect_mode = zorl_cli::ConnectMode::system_proxy;
    if (!zorl_cli::store::write_config(*store, p.id, text.str()) ||
        !zorl_cli::store::put(*store, p) || !zorl_cli::store::set_active(*store, p.id))
        return 1;
    return 0;
}
