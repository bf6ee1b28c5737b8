// The race a tree deletion must survive, made at its seam (base::set_tree_walk_hook): once the
// walk has judged the folder named `leaf` a real folder and before it lists it, that folder is
// moved to `away` and the folder `outside` is moved into its place. That is where a walk that
// goes by the path again would then arrive, as it would through a junction to `outside`, which
// wine cannot make. The hook is taken off again on destruction.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/dir_handle.hpp"

namespace zorl::test {

class SwapFolderDuringWalk {
  public:
    SwapFolderDuringWalk(std::wstring leaf, std::filesystem::path away,
                         std::filesystem::path outside)
        : leaf_(std::move(leaf)), away_(std::move(away)), outside_(std::move(outside)) {
        zorl::base::set_tree_walk_hook(
            [this](HANDLE folder, const std::vector<zorl::base::FolderEntry>* entries) {
                if (entries || swapped_) return;
                // The name the folder was opened under (wine gives no other after a move).
                const auto at = zorl::base::final_path(folder);
                if (!at || at->filename() != leaf_) return;
                const auto in_tree = *at;
                swapped_ = ::MoveFileExW(in_tree.c_str(), away_.c_str(), 0) &&
                           ::MoveFileExW(outside_.c_str(), in_tree.c_str(), 0);
            });
    }
    SwapFolderDuringWalk(const SwapFolderDuringWalk&) = delete;
    SwapFolderDuringWalk& operator=(const SwapFolderDuringWalk&) = delete;
    ~SwapFolderDuringWalk() { zorl::base::set_tree_walk_hook({}); }

    bool swapped() const { return swapped_; }

  private:
    std::wstring leaf_;
    std::filesystem::path away_;
    std::filesystem::path outside_;
    bool swapped_ = false;
};

}  // namespace zorl::test
