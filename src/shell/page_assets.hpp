// The built page as the program carries it: resources PAGE_FILE_<n>, listed with their
// URL paths in the resource PAGE_FILES (see cmake/page_resources.cmake).
#pragma once

#include <optional>
#include <string_view>

namespace zorl_cli::shell {

struct PageAsset {
    std::string_view body;          // the resource's bytes, valid for the life of the process
    std::string_view content_type;  // from the file's extension
};

// The file at URL path `path` ("/index.html", "/assets/index.js"); none when the program
// carries no such file.
std::optional<PageAsset> find_page_asset(std::string_view path);

// The media type for a file name, by its extension; "application/octet-stream" for others.
std::string_view content_type_for(std::string_view file_name);

}  // namespace zorl_cli::shell
