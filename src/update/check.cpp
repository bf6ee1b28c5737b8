/*
 * Decides whether a newer release exists and, if so, starts its download. Version texts are split
 * into parts that must all be valid before they are compared, and read_manifest uses that order to
 * accept or pass over a release. check moves the shared state from idle or error to checking under
 * the mutex, asks the updater without holding it, and then ends in a failure, a reset or the
 * downloading state. background_check runs the same path once after a delay.
 */
#include "src/update/check.hpp"

#include <charconv>
#include <fmt/format.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/time.hpp"
#include "src/core/error.hpp"
#include "src/update/update.hpp"

namespace zorl_cli::update {

namespace log = zorl::base::log;

// ------------------------------------------------------------------ endpoint

std::string expand_endpoint(std::string_view endpoint, std::string_view current_version,
                            std::string_view bundle_type) {
    std::string version;
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and count
    // as a control character. As an example, "1.2.0+5" becomes "1.2.0%2B5", since a bare "+" in a
    // query is often read as a blank.
    for (unsigned char c : current_version) {
        if (c < 0x20 || c == 0x7f || c == '+') {
            version += fmt::format("%{:02X}", c);
        } else {
            version += static_cast<char>(c);
        }
    }
    const std::pair<std::string_view, std::string_view> names[] = {
        {"current_version", version},
        {"target", "windows"},
        {"arch", "x86_64"},
        {"bundle_type", bundle_type},
    };
    std::string out(endpoint);
    for (const auto& [name, value] : names) {
        // In a format string a doubled brace stands for one brace, so the first pattern for "arch"
        // comes out as "{{arch}}" and the second as "%7B%7Barch%7D%7D".
        for (const std::string& pattern :
             {fmt::format("{{{{{}}}}}", name), fmt::format("%7B%7B{}%7D%7D", name)}) {
            // The search goes on behind the inserted value, so a value that contains its own
            // placeholder cannot make the loop endless.
            for (std::size_t at = out.find(pattern); at != std::string::npos;
                 at = out.find(pattern, at + value.size())) {
                out.replace(at, pattern.size(), value);
            }
        }
    }
    return out;
}

// ------------------------------------------------------------------ versions

namespace {

// The identifiers are views into the parsed text, so a SemVer must not outlive the string it was
// read from.
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string_view> pre;
    std::vector<std::string_view> build;
};

bool is_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Accepts "0" and "10" but not "01" or an empty text. A number beyond 64 bits makes from_chars
// report an error and is refused, not wrapped.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

// Splits at the dots, so "rc.1" gives "rc" and "1". An empty identifier is refused wherever it
// stands, as in "a..b" or "rc.", where the loop runs once more on the empty rest.
std::optional<std::vector<std::string_view>> identifiers(std::string_view s, bool prerelease) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto dot = s.find('.');
        const std::string_view id = s.substr(0, dot);
        if (id.empty() || id.find_first_not_of(
                              "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") !=
                              std::string_view::npos) {
            return std::nullopt;
        }
        // Leading zeros are refused for numeric pre-release identifiers only: "rc.01" fails, while
        // build metadata may hold "01".
        if (prerelease && is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        out.push_back(id);
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

std::optional<SemVer> parse_version(std::string_view s) {
    SemVer v;
    // The build part has to be cut off first, because it may contain hyphens: in "1.2.0+a-b" the
    // hyphen does not begin a pre-release. Splitting the rest at its first hyphen keeps later ones
    // inside the identifier, so "1.0.0-a-b" has the pre-release "a-b".
    if (const auto plus = s.find('+'); plus != std::string_view::npos) {
        auto build = identifiers(s.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build = std::move(*build);
        s = s.substr(0, plus);
    }
    if (const auto dash = s.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(s.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
        s = s.substr(0, dash);
    }
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = s.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        const auto n = number(s.substr(0, dot));
        if (!n) return std::nullopt;
        *fields[i] = *n;
        s = i < 2 ? s.substr(dot + 1) : std::string_view();
    }
    return v;
}

// Dot-separated identifiers: numeric ones compare as numbers and below alphanumeric ones,
// alphanumeric ones in ASCII order; a shorter list that is a prefix of the other is lower.
int compare_identifiers(const std::vector<std::string_view>& a,
                        const std::vector<std::string_view>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool an = is_digits(a[i]), bn = is_digits(b[i]);
        int c;
        if (an && bn) {
            // Compare digit strings by length first (leading zeros aside), then text.
            const auto ta = a[i].substr(std::min(a[i].find_first_not_of('0'), a[i].size() - 1));
            // For a text of zeros only, find_first_not_of gives npos and the minimum keeps the
            // last digit, so "000" is reduced to "0" and not to nothing. Comparing digits as text
            // avoids any overflow, however long the identifier is.
            const auto tb = b[i].substr(std::min(b[i].find_first_not_of('0'), b[i].size() - 1));
            c = ta.size() != tb.size() ? (ta.size() < tb.size() ? -1 : 1) : ta.compare(tb);
            // Equal numbers with different zero padding still get an order: "007" ranks above "7".
            // Only build identifiers can reach this, as the parser refuses padded pre-release
            // numbers.
            if (c == 0) c = a[i].size() < b[i].size() ? -1 : (a[i].size() > b[i].size() ? 1 : 0);
        } else if (an != bn) {
            c = an ? -1 : 1;
        } else {
            c = a[i].compare(b[i]);
        }
        // string_view::compare promises only a sign, so the result is brought to -1 or 1 here.
        if (c != 0) return c < 0 ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

int compare(const SemVer& a, const SemVer& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
        if (x != y) return x < y ? -1 : 1;
    }
    // A pre-release is lower than the release itself.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (const int c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    // Build metadata breaks the remaining tie: "1.0.0+1" ranks above "1.0.0", the reverse of the
    // pre-release rule.
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    return compare_identifiers(a.build, b.build);
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    const auto va = parse_version(a);
    const auto vb = parse_version(b);
    if (!va || !vb) return std::nullopt;
    return compare(*va, *vb);
}

// ------------------------------------------------------------------ manifest

namespace {

// Keeps three outcomes apart: a missing or null member is an empty optional, a text is its value,
// and any other type is an error.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& j,
                                                                     const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(fmt::format("\"{}\" is not a text", key));
    return it->get<std::string>();
}

std::string invalid(std::string_view why) {
    return fmt::format("the update manifest is invalid: {}", why);
}

}  // namespace

std::expected<std::optional<Release>, std::string> read_manifest(std::string_view body,
                                                                 std::string_view current_version,
                                                                 std::string_view bundle_type) {
    // With exceptions switched off, a syntax error yields a discarded value, which the next line
    // tests.
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected(invalid("not a JSON object"));

    Release r;
    auto version = optional_text(j, "version");
    if (!version) return std::unexpected(invalid(version.error()));
    // "name" stands in only when "version" is missing or null; a "version" of the wrong type has
    // already failed above.
    if (!*version) {
        version = optional_text(j, "name");
        if (!version) return std::unexpected(invalid(version.error()));
    }
    if (!*version) return std::unexpected(invalid("no \"version\""));
    r.version = **version;
    // Comparing the version with itself is a plain validity test: the answer is 0 for a semantic
    // version and empty for anything else.
    if (!compare_versions(r.version, r.version)) {
        return std::unexpected(invalid(fmt::format("\"{}\" is not a semantic version", r.version)));
    }
    auto notes = optional_text(j, "notes");
    if (!notes) return std::unexpected(invalid(notes.error()));
    r.notes = *notes;
    auto date = optional_text(j, "pub_date");
    if (!date) return std::unexpected(invalid(date.error()));
    if (*date && !zorl::base::parse_rfc3339(**date)) {
        return std::unexpected(invalid("\"pub_date\" is not an RFC 3339 date and time"));
    }
    r.pub_date = *date;

    const auto platforms = j.find("platforms");
    const bool has_platforms = platforms != j.end() && !platforms->is_null();
    if (has_platforms && !platforms->is_object()) {
        return std::unexpected(invalid("\"platforms\" is not an object"));
    }
    const auto current = compare_versions(r.version, current_version);
    // The manifest's version has already been proven valid, so an empty result can only come from
    // the running version.
    if (!current)
        return std::unexpected(
            fmt::format("the running version {} is not a semantic version", current_version));
    // An equal or older version ends here as success without a release. Its platform entry,
    // address and signature are never looked at, while the fields checked above must be valid even
    // then.
    if (*current <= 0) return std::optional<Release>();

    // Without "platforms" the address and signature are read from the top level of the manifest.
    const nlohmann::json* entry = &j;
    if (has_platforms) {
        entry = nullptr;
        for (const std::string& key :
             {fmt::format("windows-x86_64-{}", bundle_type), std::string("windows-x86_64")}) {
            // The key with the package kind is tried before the general one. An entry that is not
            // an object is passed over, so the general key can still match.
            if (const auto it = platforms->find(key); it != platforms->end() && it->is_object()) {
                entry = &*it;
                break;
            }
        }
        if (entry == nullptr) {
            return std::unexpected(
                fmt::format("the update manifest has no entry for the platform windows-x86_64-{}",
                            bundle_type));
        }
    }
    auto url = optional_text(*entry, "url");
    // A missing, null, empty or wrongly typed address all end in the same message.
    if (!url || !*url || (*url)->empty()) {
        return std::unexpected(invalid("the release has no download address (\"url\")"));
    }
    auto signature = optional_text(*entry, "signature");
    if (!signature || !*signature || (*signature)->empty()) {
        return std::unexpected(invalid("the release has no \"signature\""));
    }
    r.url = **url;
    r.signature = **signature;
    return r;
}

// ------------------------------------------------------------------ update::check

AppUpdateSnapshot check(const std::shared_ptr<UpdateManager>& manager, bool manual) {
    bool start = false;
    {
        std::lock_guard lock(manager->mutex);
        UpdateState& st = manager->state;
        // A check, download, ready package, install or restart pending: nothing starts.
        if (st.status == AppUpdateStatus::idle || st.status == AppUpdateStatus::error) {
            // This status is what keeps a second check out once the mutex is released. Each path
            // below has to leave it again, or no later check could start.
            st.status = AppUpdateStatus::checking;
            st.error.reset();
            clear_release(st);
            start = true;
        }
    }
    if (!start) return snapshot(*manager);

    log::info(log_target, "应用更新：开始检查（manual={}）", manual);
    std::expected<std::shared_ptr<Updater>, std::string> updater;
    // A thrown exception is turned into the same kind of failure as a returned one; if it escaped,
    // the status would stay at checking.
    try {
        updater = manager->options().updater();
    } catch (const std::exception& e) {
        updater = std::unexpected(exception_text(e));
    }
    if (!updater) {
        fail(*manager, check_failed, updater.error(), manual);
        return snapshot(*manager);
    }
    std::expected<std::optional<Release>, std::string> found;
    try {
        found = (*updater)->check();
    } catch (const std::exception& e) {
        found = std::unexpected(exception_text(e));
    }
    if (!found) {
        fail(*manager, check_failed, found.error(), manual);
    } else if (!*found) {
        log::info(log_target, "应用更新：已是最新版本");
        reset(*manager);
    } else {
        // The updater that found the release travels with it, because the download is later made
        // through that same object.
        PendingUpdate pending{**found, *updater};
        std::optional<AppUpdateSnapshot> found_snapshot;
        {
            std::lock_guard lock(manager->mutex);
            UpdateState& st = manager->state;
            st.status = AppUpdateStatus::downloading;
            st.version = pending.release.version;
            st.notes = pending.release.notes;
            // Size and percent are unknown until the first chunk arrives.
            st.size.reset();
            st.percent.reset();
            st.error.reset();
            st.pending_update = pending;
            // Taken with the change: a quick download may already be ready by the time the
            // caller looks, but the check answers the state it set.
            found_snapshot = snapshot_of(*manager, st);
        }
        log::info(log_target, "应用更新：发现新版本 {}", pending.release.version);
        // The state was set to downloading before the task starts, so the task cannot have its
        // ready state overwritten from here. The captured shared pointer keeps the manager alive
        // while the download runs.
        zorl::base::spawn([manager, pending = std::move(pending), manual]() mutable {
            download(manager, std::move(pending), manual);
        });
        return *found_snapshot;
    }
    return snapshot(*manager);
}

zorl::base::Task<void> background_check(std::shared_ptr<UpdateManager> manager) {
    // The task owns its share of the manager, so the caller may drop its own during the delay.
    // When sleep_for returns false, the task ends without a check.
    return zorl::base::spawn([manager = std::move(manager)](std::stop_token stop) {
        if (!zorl::base::sleep_for(manager->options().background_delay, stop)) return;
        (void)check(manager, false);
    });
}

}  // namespace zorl_cli::update
