#pragma once

// Update packages and the app bundle they replace.
//
// A package is a gzip-compressed tar archive holding one folder: the new bundle. A bundle is a
// folder of its own whose top holds nothing but `bin/` (with the program in it) and `lib/`; the
// running program's bundle is the folder above the `bin/` folder that holds its executable. The
// shape check keeps the updater from ever replacing a shared prefix such as /usr or ~/.local.
//
// Everything here runs on the caller's thread and blocks; nothing throws for outside input.
// Nothing from a package is ever run.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvek {

// Unpacks the archive into `target`, an existing folder. Entries are written through folder
// descriptors without following links: absolute names, ".." components, entries that pass
// through a link, a top folder that is a link, links whose target leaves the entry's top folder
// or has ".." after a name, hard links to anything but a file unpacked before, devices, FIFOs
// and names written twice are refused, and the whole unpack fails. Modes keep at most rwxr-xr-x.
std::expected<void, std::string> unpack_package(std::string_view archive, std::filesystem::path const& target);

// The bundle of an executable (resolved path), or why there is none.
std::expected<std::filesystem::path, std::string> bundle_of_executable(std::filesystem::path const& executable);

// Whether `bundle` is a bundle of its own holding bin/<executable_name> as a regular file.
std::expected<void, std::string> check_bundle_shape(std::filesystem::path const& bundle,
    std::string const& executable_name);

struct InstallOptions {
    // Runs the privileged replacement when the bundle's folder may not be changed by this user.
    std::filesystem::path pkexec { "/usr/bin/pkexec" };
};

// Unpacks the (already verified) package beside the bundle and puts the new bundle in its place
// with one atomic exchange; the old bundle is then removed. When the user may not change the
// bundle's folder, the package is unpacked into a private temporary folder and the swap runs
// through pkexec (the system asks for an administrator). On any failure the old bundle stays
// where it was and every temporary folder is removed. The bundle's modification time is
// refreshed afterwards (its failure is ignored).
std::expected<void, std::string> install_package(std::string_view archive, std::filesystem::path const& bundle,
    std::string const& executable_name, InstallOptions const& options = {});

// The privileged swap alone: runs `pkexec /bin/sh -c <fixed program> ...` with every path as an
// argument of its own, so no character in a path can change what runs. It moves `new_bundle`
// beside `bundle`, gives it the old bundle's owner, moves the old bundle aside, moves the new one
// in (putting the old one back when that fails), and removes the old one.
std::expected<void, std::string> replace_bundle_privileged(std::filesystem::path const& pkexec,
    std::filesystem::path const& bundle, std::filesystem::path const& new_bundle);

} // namespace tolvek
