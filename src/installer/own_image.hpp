// The installer's own program file. A running program can be renamed, and another file put
// at its name; so the first step of an install or uninstall opens the file at the program's
// name, holds it against writes, replacement and renames for the whole run, and proves that
// it is the very file this process runs from. The install copies the service executable
// from that handle only.
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>

#include "base/win.hpp"

namespace zorl_cli::install {

struct OwnImage {
    std::filesystem::path path;   // the name the program runs under
    zorl::base::FileHandle file;  // that file, held as open_held holds it
};

// Whether `file` (open for reading; `path` names it in the texts) is the file whose image is
// mapped at `image`: the system compares the file behind the image's mapping with the file
// behind a mapping of `file` (NtAreMappedFilesTheSame, what the loader itself uses), the files
// themselves rather than their names. Success, or why not, or why it could not be told.
std::expected<void, std::string> check_running_image(HANDLE file, const std::filesystem::path& path,
                                                     HMODULE image);

// Opens the file at `exe`, the name this program was started under, held (open_held), and
// checks that it is this process's own image; the held file, or the error text.
std::expected<OwnImage, std::string> hold_own_image(const std::filesystem::path& exe);

}  // namespace zorl_cli::install
