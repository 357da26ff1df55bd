#pragma once

// What the app keeps for itself, as another local user sees it: the modes of the folders and files
// it made, and what a forked child of another user (nobody) can open or list.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tolvek::testing {

// Sets the process's file-creation mask while it lives (a desktop session's usual 022 by default).
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask = 022);
    ~ScopedUmask();
    ScopedUmask(ScopedUmask const&) = delete;
    ScopedUmask& operator=(ScopedUmask const&) = delete;

private:
    mode_t m_old;
};

// Makes the calling process the user nobody (65534, no supplementary groups); false when it cannot
// (the test does not run as root). For forked children only.
bool become_nobody();

// The paths among `paths` (relative to `root`) that are not owner-only: a folder not 0700 or a
// file not 0600, each as "<path> <mode in octal>", or "<path> missing".
std::vector<std::string> not_owner_only(std::filesystem::path const& root, std::vector<std::string> const& paths);

// Everything under `root` (root included, links not followed) that the user nobody can open,
// each as its path relative to root ("." for root). None when the check would prove nothing: the
// test does not run as root, or nobody cannot even reach the folder that holds `root`.
std::optional<std::vector<std::string>> open_to_another_user(std::filesystem::path const& root);

} // namespace tolvek::testing
