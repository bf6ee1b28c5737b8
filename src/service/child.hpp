// Starting a child in a given working folder. base::start_process has no working-folder
// parameter yet; this is the same start with one, until the platform layer offers it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "base/win.hpp"

namespace zorl_service::child {

// As zorl::base::start_process, with the child's working folder `working_dir`.
std::expected<zorl::base::StartedProcess, zorl::base::Win32Error> start_in(
    const std::filesystem::path& application, std::wstring command_line, DWORD flags,
    zorl::base::StdHandles std_handles, const std::filesystem::path& working_dir);

// A pipe whose write end (only) is inheritable, for one output of a child.
struct OutputPipe {
    zorl::base::Handle read;
    zorl::base::Handle write;
};
std::expected<OutputPipe, zorl::base::Win32Error> output_pipe();

}  // namespace zorl_service::child
