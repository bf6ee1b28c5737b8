// Times configuration assembly and TUN sanitising on a large configuration, next to the
// cost of only reading and writing the same document. Run by hand:
//
//     assemble_bench [NODES] [ROUNDS]        (defaults: 5000 nodes, 20 rounds)
//
// Prints, per step, the fastest and the median round in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/kernel/assemble.hpp"
#include "src/kernel/sanitize.hpp"
#include "src/core/tun_identity.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A subscription-like configuration: `nodes` nodes of three protocols, a selector and a
// URL-test group over all of them, DNS with a detour, split rules with rule sets.
std::string make_config(int nodes) {
    json outbounds = json::array();
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    outbounds.push_back({{"type", "block"}, {"tag", "block"}});
    json members = json::array();
    // The index modulo 3 picks the protocol and, below, the credentials that go with it, so the
    // three kinds are spread evenly over the list.
    static const char* kinds[] = {"vless", "trojan", "shadowsocks"};
    for (int i = 0; i < nodes; ++i) {
        // Tags count from 1 and server names from 0: the first node is "节点 1" on n0.example.net.
        // The tags must differ, since the groups refer to nodes by tag.
        const std::string tag = "节点 " + std::to_string(i + 1);
        json node = {
            {"type", kinds[i % 3]},
            {"tag", tag},
            {"server", "n" + std::to_string(i) + ".example.net"},
            {"server_port", 443},
            {"tls",
             {{"enabled", true}, {"server_name", "n" + std::to_string(i) + ".example.net"}}}};
        if (i % 3 == 0) node["uuid"] = "00000000-0000-4000-8000-000000000000";
        if (i % 3 == 1) node["password"] = "password";
        // Nodes of this kind carry a method and a password, and lose the "tls" block that the
        // common part gave them.
        if (i % 3 == 2) {
            node["method"] = "2022-blake3-aes-128-gcm";
            node["password"] = "AAAAAAAAAAAAAAAAAAAAAA==";
            node.erase("tls");
        }
        outbounds.push_back(std::move(node));
        // The tag is kept apart because `node` has been moved from by now.
        members.push_back(tag);
    }
    // The selector offers the URL-test group first and then each node, so it has one member more
    // than that group. It names the group before the group itself is appended.
    json proxy_members = json::array({"自动选择"});
    proxy_members.insert(proxy_members.end(), members.begin(), members.end());
    outbounds.push_back({{"type", "selector"}, {"tag", "节点选择"}, {"outbounds", proxy_members}});
    outbounds.push_back({{"type", "urltest"}, {"tag", "自动选择"}, {"outbounds", members}});

    // nlohmann reads a brace list made up of pairs that begin with a string as an object, and
    // other lists as arrays. The extra braces around the single inbound therefore matter: they
    // make "inbounds" a list with one object in it.
    json config = {
        {"log", {{"level", "info"}}},
        {"dns",
         {{"servers",
           {{{"tag", "remote"}, {"type", "https"}, {"server", "1.1.1.1"}, {"detour", "节点选择"}},
            {{"tag", "local"}, {"type", "udp"}, {"server", "223.5.5.5"}}}},
          {"rules", {{{"rule_set", {"geosite-cn"}}, {"server", "local"}}}},
          {"final", "remote"}}},
        {"inbounds", {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen_port", 7890}}}},
        {"outbounds", std::move(outbounds)},
        {"route",
         {{"rule_set",
           {{{"tag", "geosite-cn"},
             {"type", "remote"},
             {"format", "binary"},
             {"url", "https://rules.example.net/geosite-cn.srs"},
             {"download_detour", "节点选择"}},
            {{"tag", "geoip-cn"},
             {"type", "remote"},
             {"format", "binary"},
             {"url", "https://rules.example.net/geoip-cn.srs"},
             {"download_detour", "节点选择"}}}},
          {"rules",
           {{{"action", "sniff"}},
            {{"protocol", "dns"}, {"action", "hijack-dns"}},
            {{"rule_set", {"geosite-cn"}}, {"outbound", "direct"}},
            {{"rule_set", {"geoip-cn"}}, {"outbound", "direct"}},
            {{"ip_is_private", true}, {"outbound", "direct"}}}},
          {"final", "节点选择"}}},
        {"experimental", {{"cache_file", {{"enabled", true}}}}}};
    return config.dump(2);
}

// Both values are in milliseconds. The best round is the one least disturbed by other work on the
// machine; the median shows the usual cost.
struct Timing {
    double best = 0;
    double median = 0;
};

// Runs `step` once per round and hands it the round's index, so that a step can pick the input
// prepared for it. `rounds` must be at least 1, as front() needs an element; main rejects smaller
// values.
Timing time_rounds(int rounds, const std::function<void(int)>& step) {
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        step(r);
        // The elapsed time is computed before push_back runs, so growth of the vector is not part
        // of the figure.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // For an even count this is the upper of the two middle values: with 20 rounds, index 10, the
    // eleventh fastest.
    return {ms.front(), ms[ms.size() / 2]};
}

// Ends the whole program, even from inside a timed step, so a table is never printed from partly
// failed rounds.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "assemble_bench: %s\n", what.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const int nodes = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    // atoi gives 0 for text that is not a number, so such arguments end here too.
    if (nodes <= 0 || rounds <= 0) fail("usage: assemble_bench [NODES] [ROUNDS]");
    zorl_cli::tun_identity::install();

    // Generated once, outside the timed steps, so the steps all work from the same document.
    const std::string text = make_config(nodes);
    std::size_t sink = 0;  // keeps the results observable

    zorl_cli::AssembleParams proxy_params;
    proxy_params.secret = std::string(32, 'a');
    proxy_params.mixed_port = 17890;
    proxy_params.control_port = 20000;
    proxy_params.mode = zorl_cli::ConnectMode::system_proxy;
    zorl_cli::AssembleParams tun_params;
    tun_params.mode = zorl_cli::ConnectMode::tun;

    // The document is moved out of the result instead of copied; a copy would be added to the time
    // of each step that parses. A parse error ends the program.
    auto parse = [&] {
        auto doc = zorl_cli::assemble::parse_config(text);
        if (!doc) fail(doc.error().message());
        return std::move(*doc);
    };
    // Kept const because the write-only step and the copies below all start from it and must see
    // it unchanged.
    const json parsed = parse();

    // The temporary document is destroyed at the end of the expression, so its teardown counts as
    // part of the round, as it does in the parse-only step.
    const Timing read_write = time_rounds(rounds, [&](int) { sink += parse().dump(2).size(); });
    const Timing read_only = time_rounds(rounds, [&](int) { sink += parse().size(); });
    const Timing write_only = time_rounds(rounds, [&](int) { sink += parsed.dump(2).size(); });
    // build_config takes its document over: one copy per round, made beforehand, so these rows
    // time the assembly itself.
    std::vector<json> documents;
    // Gives each round a fresh copy, and must run again before each series that moves from
    // `documents`. All copies exist at once: with the defaults, 20 documents of 5000 nodes, or
    // 100,000 nodes in memory.
    const auto refill = [&] { documents.assign(static_cast<std::size_t>(rounds), parsed); };
    refill();
    // Round `r` consumes document `r`, so no round sees a document that another has moved from.
    // The result `a` dies inside the step, and its destruction is timed with it.
    const Timing build_proxy = time_rounds(rounds, [&](int r) {
        auto a = zorl_cli::assemble::build_config(std::move(documents[static_cast<std::size_t>(r)]),
                                                  proxy_params);
        if (!a) fail(a.error().message());
        sink += a->nodes.size();
    });
    // The first series has moved from its documents, so the TUN series needs new ones.
    refill();
    const Timing build_tun = time_rounds(rounds, [&](int r) {
        auto a = zorl_cli::assemble::build_config(std::move(documents[static_cast<std::size_t>(r)]),
                                                  tun_params);
        if (!a) fail(a.error().message());
        sink += a->nodes.size();
    });
    // Drops what the rounds left behind here, outside any timed step, before more large copies are
    // made.
    documents.clear();
    // Same work as the previous series plus one copy of the document per round, so the gap between
    // the two rows shows roughly what that copy costs.
    const Timing build_copied = time_rounds(rounds, [&](int) {
        auto a = zorl_cli::assemble::build_config(parsed, tun_params);  // copies `parsed`
        if (!a) fail(a.error().message());
        sink += a->nodes.size();
    });
    // Sanitising takes the assembly over: one copy per round, made beforehand.
    const auto tun_assembly = zorl_cli::assemble::build_config(parsed, tun_params);
    if (!tun_assembly) fail(tun_assembly.error().message());
    // The copies are made by this constructor, before the clock starts; `tun_assembly` itself
    // stays intact.
    std::vector<zorl_cli::AssembledConfig> copies(static_cast<std::size_t>(rounds), *tun_assembly);
    const Timing sanitize_only = time_rounds(rounds, [&](int r) {
        auto s = zorl_cli::assemble::sanitize(std::move(copies[static_cast<std::size_t>(r)]));
        if (!s) fail(s.error().message());
        sink += s->size();
    });
    // The full path from text to text. Each round parses for itself, so nothing has to be
    // prepared, and the result can be held against the parse and write rows.
    const Timing tun_whole = time_rounds(rounds, [&](int) {
        auto a = zorl_cli::assemble::build_config(parse(), tun_params);
        if (!a) fail(a.error().message());
        auto s = zorl_cli::assemble::sanitize(std::move(*a));
        if (!s) fail(s.error().message());
        sink += s->dump(2).size();
    });

    std::printf("configuration: %d nodes, %zu bytes; %d rounds (best / median ms)\n", nodes,
                text.size(), rounds);
    auto row = [](const char* name, const Timing& t) {
        std::printf("  %-44s %9.2f %9.2f\n", name, t.best, t.median);
    };
    row("parse + write (the document alone)", read_write);
    row("  parse only", read_only);
    row("  write only", write_only);
    row("build_config system_proxy (parsed document)", build_proxy);
    row("build_config tun (parsed document)", build_tun);
    row("build_config tun (copy of a kept document)", build_copied);
    row("sanitize (tun assembly)", sanitize_only);
    row("parse + build_config tun + sanitize + write", tun_whole);
    // Printing the sum makes the results of the steps part of the output, so the optimizer cannot
    // discard the work behind them.
    std::printf("(checksum %zu)\n", sink);
    return 0;
}
