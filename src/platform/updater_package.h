#pragma once

// Update packages and the app bundle they replace.
//
// A package is a gzip-compressed tar archive holding one folder: the new bundle. A bundle is the
// folder `cmake --install --prefix <bundle>` fills, and nothing else lives in it:
//
//   bin/<program>                       the program (and optionally bin/node, the Node.js runtime)
//   lib/<program>/...                   the resource folder (any content)
//   share/applications/<id>.desktop     the desktop entry
//   share/metainfo/<id>.metainfo.xml    the AppStream metainfo
//   share/icons/hicolor/<size>/apps/<id>.png    <size> being "<width>x<height>", as "128x128"
//
// where <id> is the bundle identifier. The running program's bundle is the folder above the
// `bin/` folder that holds its executable. Every folder above, but for the inside of the resource
// folder, is checked to hold only these names, each a regular file or a folder as shown (a
// symbolic link is neither); none of them need be there but bin/<program>. A folder named "usr",
// "local" or ".local" is never a bundle: a shared prefix such as /usr, /usr/local or ~/.local
// always holds something else (other programs, other apps' data, this app's own data folder
// ~/.local/share/<id>), so the updater never replaces one.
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

struct BundleLayout {
    std::string executable_name; // bin/<executable_name>, the resource folder lib/<executable_name>
    std::string bundle_id;       // names the files under share/; empty: a bundle has no share/
};

// Whether `bundle` is a bundle of its own of this layout, holding bin/<executable_name> as a
// regular file.
std::expected<void, std::string> check_bundle_shape(std::filesystem::path const& bundle, BundleLayout const& layout);

struct InstallOptions {
    // Runs the privileged replacement when the bundle's folder may not be changed by this user.
    std::filesystem::path pkexec { "/usr/bin/pkexec" };
};

// Unpacks the (already verified) package beside the bundle (in a folder `.<bundle name>.update-*`)
// and puts the new bundle in its place with one atomic exchange; the old bundle is then removed.
// Such folders that an earlier run left behind (a crash, a power cut) are removed first when they
// are this user's and older than ten minutes; one still holding the old bundle while the bundle
// itself is missing gives the old bundle back. When the user may not change the
// bundle's folder, the package is unpacked into a private temporary folder and the swap runs
// through pkexec (the system asks for an administrator). On any failure the old bundle stays
// where it was and every temporary folder is removed. The bundle's modification time is
// refreshed afterwards (its failure is ignored).
std::expected<void, std::string> install_package(std::string_view archive, std::filesystem::path const& bundle,
    BundleLayout const& layout, InstallOptions const& options = {});

// The staging folders of earlier runs beside `bundle` that are removed (see install_package).
void remove_stale_staging(std::filesystem::path const& bundle);

// The privileged swap alone: runs `pkexec /bin/sh -c <fixed program> ...` with every path as an
// argument of its own, so no character in a path can change what runs. It moves `new_bundle`
// beside `bundle`, gives it the old bundle's owner, moves the old bundle aside, moves the new one
// in (putting the old one back when that fails), and removes the old one.
std::expected<void, std::string> replace_bundle_privileged(std::filesystem::path const& pkexec,
    std::filesystem::path const& bundle, std::filesystem::path const& new_bundle);

} // namespace tolvek
