// The service log's lines as the tests compare them: "[level] message", without the time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"

namespace zorl::test {

inline std::vector<std::string> log_lines(const std::filesystem::path& logs_dir) {
    std::vector<std::string> lines;
    const auto text = zorl::base::read_file(logs_dir / L"service.log");
    if (!text) return lines;
    std::size_t at = 0;
    while (at < text->size()) {
        const auto lf = text->find('\n', at);
        std::string line = text->substr(at, lf - at);
        at = lf == std::string::npos ? text->size() : lf + 1;
        const auto blank = line.find(' ');
        lines.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return lines;
}

}  // namespace zorl::test
