/*
 * Installs an update package, a gzip'd tar archive held in memory, in place of the app's bundle
 * folder. install_package first clears stale staging folders beside the bundle, then unpacks into
 * a fresh staging folder (beside the bundle, or in the system temporary folder when the parent
 * denies rights), checks that the staging folder holds one folder shaped like a bundle, and swaps
 * it in. The swap is an atomic exchange where the file system allows it, two renames otherwise, or
 * a shell script run through pkexec when rights are lacking. Unpacking works through folder
 * descriptors opened without following links and refuses names and link targets that would leave
 * the package's top folder. The staging folder is removed on return unless the old bundle could
 * not be put back.
 */
#include "platform/updater_package.h"

#include "platform/process.h"
#include "support/os_error.h"
#include "support/random.h"
#include "support/regular_file.h"
#include "support/unique_fd.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tolvek {

namespace {

namespace fs = std::filesystem;


// Callers pass an error number captured right after the failing call, since later calls may change
// errno.
std::string errno_text(std::string_view what, int error) { return fmt::format("{}: {}", what, os_error_text(error)); }

// An archive name split into its components; "." and empty components dropped. None when it is
// absolute or has a ".." component.
std::optional<std::vector<std::string>> safe_components(std::string_view name)
{
    // Example: "a/./b//c" gives ["a", "b", "c"]; "/a" and "a/../b" give none.
    if (name.empty() || name.front() == '/')
        return std::nullopt;
    std::vector<std::string> parts;
    while (!name.empty()) {
        auto slash = name.find('/');
        auto part = name.substr(0, slash);
        // Any ".." is refused, even one that would stay inside, so nothing has to be resolved
        // against the disk.
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        name.remove_prefix(slash + 1);
    }
    // Names made only of "." and slashes, such as "./", leave no components; write_entry treats
    // such a folder entry as the unpack folder itself.
    if (parts.empty())
        return std::nullopt;
    return parts;
}

// Whether a symbolic link at `entry` pointing to `target` stays inside the entry's top folder.
// ".." may only lead the target: the folders above a link are real folders (entries never pass
// through links), but a ".." after a name that is itself a link would climb from wherever that
// link points. The top folder itself may not be a link.
bool link_stays_inside(std::vector<std::string> const& entry, std::string_view target)
{
    // A link directly at the top level is refused, which keeps the top folder from being a link;
    // absolute targets are refused too.
    if (entry.size() < 2 || target.empty() || target.front() == '/')
        return false;
    // How deep below the top folder the link's own folder is.
    std::size_t depth = entry.size() - 2;
    // Example: at ["app", "lib", "x", "ln"] depth is 2; "../../bin/node" climbs to 0 and then
    // descends, so it passes; "../../../etc" climbs past 0 and "sub/../y" climbs after descending,
    // so both fail.
    bool descended = false;
    while (!target.empty()) {
        auto slash = target.find('/');
        auto part = target.substr(0, slash);
        if (part == "..") {
            if (descended || depth == 0)
                return false;
            --depth;
        } else if (!part.empty() && part != ".") {
            descended = true;
        }
        if (slash == std::string_view::npos)
            break;
        target.remove_prefix(slash + 1);
    }
    return true;
}

// The folder that holds the last component, opened without following links; missing folders are
// made when `create` is set.
std::expected<UniqueFd, std::string> open_parent(int root, std::vector<std::string> const& parts, bool create)
{
    // The caller's root is duplicated so moving each deeper folder into `current` closes only
    // descriptors opened here.
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current)
        return std::unexpected(errno_text("cannot open the unpack folder", errno));
    // The last component is left out; the caller creates or opens it in the returned folder.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // An existing name is allowed here, but the O_NOFOLLOW and O_DIRECTORY open below then
        // fails on a link or a file instead of walking through it.
        if (create && ::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
            return std::unexpected(errno_text("cannot make a folder", errno));
        UniqueFd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return std::unexpected(errno_text(fmt::format("an entry passes through {:?}", parts[i]), errno));
        current = std::move(next);
    }
    return current;
}

// Deleter for the unique_ptr holding the libarchive reader.
struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Writes the entry whose header was just read below `root`; for a regular file it also reads that
// entry's data from `reader`, so it must run before the next header is read.
std::expected<void, std::string> write_entry(archive* reader, archive_entry* entry, int root)
{
    char const* raw_name = archive_entry_pathname(entry);
    if (!raw_name)
        return std::unexpected(std::string("an entry has no name"));
    auto parts = safe_components(raw_name);
    if (!parts) {
        // "./" names the unpack folder itself, as `tar -C folder .` writes it.
        if (archive_entry_filetype(entry) == AE_IFDIR && safe_components(std::string(raw_name) + "/x"))
            return {};
        return std::unexpected(fmt::format("an entry's name leaves the package: {:?}", raw_name));
    }

    // The link's source must lie in the same top folder and must already have been unpacked, since
    // its folders are opened without being created.
    if (char const* hard = archive_entry_hardlink(entry)) {
        auto source = safe_components(hard);
        if (!source || (*source)[0] != (*parts)[0])
            return std::unexpected(fmt::format("a hard link leaves the package: {:?}", hard));
        auto source_parent = open_parent(root, *source, false);
        if (!source_parent)
            return std::unexpected(source_parent.error());
        // Only files: a second name for a link would move its relative target.
        struct stat original {};
        if (::fstatat(source_parent->get(), source->back().c_str(), &original, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(original.st_mode))
            return std::unexpected(fmt::format("a hard link names no unpacked file: {:?}", hard));
        auto parent = open_parent(root, *parts, true);
        if (!parent)
            return std::unexpected(parent.error());
        // Flags 0 link the name itself without following it; the source was already checked to be
        // a regular file.
        if (::linkat(source_parent->get(), source->back().c_str(), parent->get(), parts->back().c_str(), 0) != 0)
            return std::unexpected(errno_text(fmt::format("cannot link {:?}", raw_name), errno));
        return {};
    }

    auto parent = open_parent(root, *parts, true);
    if (!parent)
        return std::unexpected(parent.error());
    char const* last = parts->back().c_str();
    // Masking with 0755 drops setuid, setgid, sticky and group or other write bits: 04777 becomes
    // 0755, 0644 stays 0644.
    auto mode = static_cast<mode_t>(archive_entry_perm(entry) & 0755);

    switch (archive_entry_filetype(entry)) {
    case AE_IFDIR: {
        // A folder already made by open_parent for an earlier entry, or listed twice, is accepted
        // only when it is a real folder rather than a link.
        if (::mkdirat(parent->get(), last, 0755) != 0) {
            int error = errno;
            struct stat existing {};
            if (error != EEXIST || ::fstatat(parent->get(), last, &existing, AT_SYMLINK_NOFOLLOW) != 0
                || !S_ISDIR(existing.st_mode))
                return std::unexpected(errno_text(fmt::format("cannot make the folder {:?}", raw_name), error));
        }
        return {};
    }
    case AE_IFLNK: {
        // The target is checked before anything is made, so a refused link leaves no trace.
        char const* target = archive_entry_symlink(entry);
        if (!target || !link_stays_inside(*parts, target))
            return std::unexpected(fmt::format("a link leaves the package: {:?}", raw_name));
        if (::symlinkat(target, parent->get(), last) != 0)
            return std::unexpected(errno_text(fmt::format("cannot make the link {:?}", raw_name), errno));
        return {};
    }
    case AE_IFREG: {
        // O_EXCL and O_NOFOLLOW make a name given twice or an existing link fail instead of being
        // overwritten or written through; the file stays 0600 until its data is in.
        UniqueFd file(::openat(parent->get(), last, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file)
            return std::unexpected(errno_text(fmt::format("cannot write {:?}", raw_name), errno));
        void const* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        off_t written = 0;
        for (;;) {
            // Statuses below ARCHIVE_WARN (failed or fatal) stop the unpack; a warning still
            // delivers its block and is written.
            int status = archive_read_data_block(reader, &block, &size, &offset);
            if (status == ARCHIVE_EOF)
                break;
            if (status < ARCHIVE_WARN)
                return std::unexpected(fmt::format("the package is damaged: {}", archive_error_string(reader)));
            // Sparse entries leave holes between blocks.
            if (offset != written && ::lseek(file.get(), offset, SEEK_SET) < 0)
                return std::unexpected(errno_text(fmt::format("cannot write {:?}", raw_name), errno));
            if (int const failed = write_all(file.get(), std::string_view(static_cast<char const*>(block), size)))
                return std::unexpected(errno_text(fmt::format("cannot write {:?}", raw_name), failed));
            written = offset + static_cast<off_t>(size);
        }
        // Truncating to the entry's size extends a file that ends in a hole no block covers; the
        // final mode is set only after the data is written.
        if (::ftruncate(file.get(), archive_entry_size(entry)) != 0 || ::fchmod(file.get(), mode) != 0)
            return std::unexpected(errno_text(fmt::format("cannot write {:?}", raw_name), errno));
        return {};
    }
    default:
        return std::unexpected(fmt::format("the package holds an entry that is not a file, folder or link: {:?}", raw_name));
    }
}

// Sixteen hex digits of a random 64-bit number, keeping the names beside the bundle apart between
// runs.
std::string random_suffix() { return fmt::format("{:016x}", random_u64()); }

// A fresh folder `<base>XXXXXX`; the error number when it cannot be made.
std::expected<fs::path, int> make_temp_folder(fs::path const& base)
{
    // mkdtemp replaces the six X characters in place and makes the folder with mode 0700.
    std::string pattern = base.string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(errno);
    return fs::path(pattern);
}

// These two errors switch the install to the privileged path instead of failing it.
bool lacks_rights(int error) { return error == EACCES || error == EPERM; }

// Removes its path recursively on destruction, ignoring errors; copying is deleted so only one
// owner removes the folder.
class RemoveOnExit {
public:
    explicit RemoveOnExit(fs::path path)
        : m_path(std::move(path))
    {
    }
    ~RemoveOnExit()
    {
        if (m_path.empty())
            return;
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    // Leaves the folder where it is.
    void keep() { m_path.clear(); }
    RemoveOnExit(RemoveOnExit const&) = delete;
    RemoveOnExit& operator=(RemoveOnExit const&) = delete;

private:
    fs::path m_path;
};

// Arguments are bundle, new, aside and incoming. The new folder moves to incoming beside the
// bundle and takes the bundle's owner and group (without following links); the bundle moves aside
// and incoming moves in. A failing step removes incoming and exits 1, and a failed final move
// first puts the old bundle back; on success the aside copy is removed. mv -T renames onto the
// given name rather than moving into an existing folder there.
constexpr char const* k_privileged_swap = R"(bundle=$1 new=$2 aside=$3 incoming=$4
/bin/mv -T -- "$new" "$incoming" || { /bin/rm -rf -- "$incoming"; exit 1; }
/bin/chown -R -h -P --reference="$bundle" -- "$incoming" || { /bin/rm -rf -- "$incoming"; exit 1; }
/bin/mv -T -- "$bundle" "$aside" || { /bin/rm -rf -- "$incoming"; exit 1; }
if ! /bin/mv -T -- "$incoming" "$bundle"; then
    /bin/mv -T -- "$aside" "$bundle"
    /bin/rm -rf -- "$incoming"
    exit 1
fi
/bin/rm -rf -- "$aside"
exit 0
)";

} // namespace

std::expected<void, std::string> unpack_package(std::string_view archive_bytes, fs::path const& target)
{
    // O_NOFOLLOW refuses a target that is itself a link; every entry is then made relative to this
    // descriptor.
    UniqueFd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root)
        return std::unexpected(errno_text("cannot open the unpack folder", errno));

    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    if (!reader)
        return std::unexpected(std::string("cannot read the package"));
    // Only the gzip filter and the tar format are enabled, so other inputs fail at open or at the
    // first header.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK)
        return std::unexpected(fmt::format("the package is not a gzip'd tar archive: {}",
            archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unknown"));
    // An uncompressed tar also opens with these settings; checking the outermost filter refuses
    // it.
    if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
        return std::unexpected(std::string("the package is not gzip-compressed"));

    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        // Entries already written stay on failure too; the caller removes the whole unpack folder.
        if (status == ARCHIVE_EOF)
            return {};
        if (status < ARCHIVE_WARN) {
            char const* why = archive_error_string(reader.get());
            return std::unexpected(fmt::format("the package is damaged: {}", why ? why : "unknown"));
        }
        // The first entry that cannot be written ends the unpack with its message.
        auto written = write_entry(reader.get(), entry, root.get());
        if (!written)
            return written;
    }
}

// Example: "/opt/app/bin/app" gives "/opt/app"; "/opt/app/app" is not in a bin folder, and
// "/bin/app" gives the root, which is refused.
std::expected<fs::path, std::string> bundle_of_executable(fs::path const& executable)
{
    if (!executable.is_absolute())
        return std::unexpected(std::string("the executable's path is not absolute"));
    fs::path folder = executable.parent_path();
    if (folder.filename() != "bin")
        return std::unexpected(std::string("the executable is not in a bin folder"));
    fs::path bundle = folder.parent_path();
    if (bundle == bundle.root_path())
        return std::unexpected(std::string("the bin folder is at the root"));
    return bundle;
}

namespace {

// "<width>x<height>", the name of an icon size folder.
bool is_icon_size(std::string_view name)
{
    // Example: "48x48" fits; "x48", "48x", "48x48x2" and "scalable" do not, since only the first
    // 'x' splits the name.
    auto is_number = [](std::string_view part) {
        return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    auto x = name.find('x');
    return x != std::string_view::npos && is_number(name.substr(0, x)) && is_number(name.substr(x + 1));
}

// One name a checked folder may hold, what it must be, and (for a folder whose content is
// checked) the names it may hold in turn.
struct BundleEntry {
    // Tests an entry's name, so a rule can match one fixed name or a pattern such as is_icon_size.
    std::function<bool(std::string_view)> name;
    // folder_of_anything is a folder whose content is not checked at all.
    enum class Kind { file, folder, folder_of_anything } kind;
    std::vector<BundleEntry> inside {};
};

BundleEntry::Kind const k_file = BundleEntry::Kind::file;
BundleEntry::Kind const k_folder = BundleEntry::Kind::folder;

// A predicate matching exactly one name.
std::function<bool(std::string_view)> named(std::string expected)
{
    return [expected = std::move(expected)](std::string_view name) { return name == expected; };
}

} // namespace

std::expected<void, std::string> check_bundle_shape(fs::path const& bundle, BundleLayout const& layout)
{
    auto name = bundle.filename().string();
    // A bundle named like a shared prefix is refused before its content is looked at.
    if (name == "usr" || name == "local" || name == ".local")
        return std::unexpected(fmt::format("{:?} is a shared prefix, not a bundle of its own", bundle.string()));
    std::string const& id = layout.bundle_id;
    auto const& program = layout.executable_name;
    // Listed names are allowed, not required: only bin/<program> must exist, checked after the
    // walk. The share tree is allowed only when the layout has a bundle id.
    std::vector<BundleEntry> top = {
        { named("bin"), k_folder, { { named(program), k_file }, { named("node"), k_file } } },
        { named("lib"), k_folder, { { named(program), BundleEntry::Kind::folder_of_anything } } },
    };
    if (!id.empty()) {
        top.push_back({ named("share"), k_folder,
            {
                { named("applications"), k_folder, { { named(id + ".desktop"), k_file } } },
                { named("metainfo"), k_folder, { { named(id + ".metainfo.xml"), k_file } } },
                { named("icons"), k_folder,
                    { { named("hicolor"), k_folder,
                        { { is_icon_size, k_folder, { { named("apps"), k_folder, { { named(id + ".png"), k_file } } } } } } } } },
            } });
    }
    std::error_code error;
    // symlink_status makes a link to a folder fail this check.
    if (!fs::is_directory(fs::symlink_status(bundle, error)))
        return std::unexpected(fmt::format("{:?} is not a folder", bundle.string()));
    // Links are neither files nor folders here: a link could make a shared prefix look like ours.
    auto check_folder = [&](auto&& self, fs::path const& folder,
                            std::vector<BundleEntry> const& allowed) -> std::expected<void, std::string> {
        std::error_code list_error;
        // Listing stops at its first error, which is reported after the loop.
        for (fs::directory_iterator it(folder, list_error), end; !list_error && it != end; it.increment(list_error)) {
            auto entry_name = it->path().filename().string();
            auto rule = std::find_if(allowed.begin(), allowed.end(),
                [&](BundleEntry const& candidate) { return candidate.name(entry_name); });
            std::error_code status_error;
            auto status = fs::symlink_status(it->path(), status_error);
            // A file rule needs a regular file, a folder rule a directory; link statuses are
            // neither, so any link fails.
            bool fits = rule != allowed.end() && !status_error
                && (rule->kind == k_file ? fs::is_regular_file(status) : fs::is_directory(status));
            if (!fits)
                return std::unexpected(fmt::format("{:?} holds {:?}, so it is not a bundle of its own",
                    bundle.string(), it->path().lexically_relative(bundle).string()));
            // Only plain folder rules recurse; folder_of_anything content is skipped.
            if (rule->kind == k_folder) {
                if (auto inner = self(self, it->path(), rule->inside); !inner)
                    return inner;
            }
        }
        if (list_error)
            return std::unexpected(fmt::format("cannot list {:?}: {}", folder.string(), list_error.message()));
        return {};
    };
    // The lambda is passed to itself as `self`, since a lambda cannot name itself for recursion.
    if (auto checked = check_folder(check_folder, bundle, top); !checked)
        return checked;
    // The one required entry; its rule in the walk only allowed it.
    if (!fs::is_regular_file(fs::symlink_status(bundle / "bin" / program, error)))
        return std::unexpected(fmt::format("{:?} does not hold bin/{}", bundle.string(), program));
    return {};
}

// Best effort, so every error is ignored. Only folders named ".<bundle>.update-" plus six
// characters, owned by the effective user and unchanged for ten minutes, are taken.
void remove_stale_staging(fs::path const& bundle)
{
    constexpr auto k_stale_after = std::chrono::minutes(10);
    fs::path parent = bundle.parent_path();
    std::string prefix = fmt::format(".{}.update-", bundle.filename().string());
    // The descriptor lets each name be checked with fstatat without following links.
    UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return;
    std::error_code error;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        auto name = it->path().filename().string();
        // mkdtemp's six characters follow the prefix.
        if (!name.starts_with(prefix) || name.size() != prefix.size() + 6)
            continue;
        struct stat info {};
        if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)
            || info.st_uid != ::geteuid())
            continue;
        auto modified = std::chrono::system_clock::time_point(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
        // Younger folders may belong to an install still running.
        if (std::chrono::system_clock::now() - modified < k_stale_after)
            continue;
        stale.push_back(it->path());
    }
    // Paths are collected first so the parent folder is not changed while it is being listed.
    for (auto const& path : stale) {
        // A run that stopped between moving the old bundle aside and the new one in.
        fs::path aside = path / ".old";
        std::error_code ignored;
        // When the bundle is gone but an aside copy exists, it is moved back first; if that fails
        // the folder is kept so the old bundle is not deleted.
        if (!fs::exists(fs::symlink_status(bundle, ignored)) && fs::is_directory(fs::symlink_status(aside, ignored))
            && ::rename(aside.c_str(), bundle.c_str()) != 0)
            continue;
        fs::remove_all(path, ignored);
    }
}

std::expected<void, std::string> replace_bundle_privileged(fs::path const& pkexec, fs::path const& bundle,
    fs::path const& new_bundle)
{
    // Aside and incoming names sit beside the bundle so the script's final moves stay within the
    // bundle's parent.
    fs::path parent = bundle.parent_path();
    std::string name = bundle.filename().string();
    std::string suffix = random_suffix();
    SpawnRequest request;
    request.program = pkexec;
    // "tolvek-update" becomes the script's $0, and the four paths its $1 to $4.
    request.args = { "/bin/sh", "-c", k_privileged_swap, "tolvek-update", bundle.string(), new_bundle.string(),
        (parent / fmt::format(".{}.old-{}", name, suffix)).string(),
        (parent / fmt::format(".{}.new-{}", name, suffix)).string() };
    // All three streams are null: only the exit status is used.
    request.stdin_spec = StdioSpec::null();
    request.stdout_spec = StdioSpec::null();
    request.stderr_spec = StdioSpec::null();
    auto child = spawn_process(request);
    if (!child)
        return std::unexpected(errno_text("cannot run pkexec", child.error()));
    auto status = child->wait();
    // A failed wait and an unsuccessful status give the same message.
    if (!status || !status->success())
        return std::unexpected(std::string("Failed to move the new app into place"));
    return {};
}

std::expected<void, std::string> install_package(std::string_view archive_bytes, fs::path const& bundle,
    BundleLayout const& layout, InstallOptions const& options)
{
    fs::path parent = bundle.parent_path();
    std::string name = bundle.filename().string();
    // Runs before the new staging folder exists, so that folder is never taken for a stale one.
    remove_stale_staging(bundle);

    bool privileged = false;
    // Staging beside the bundle keeps the later renames on one file system.
    auto staging = make_temp_folder(parent / fmt::format(".{}.update-", name));
    // Only a rights error falls back to the temporary folder; the install is then privileged from
    // the start.
    if (!staging && lacks_rights(staging.error())) {
        privileged = true;
        std::error_code error;
        fs::path temp = fs::temp_directory_path(error);
        if (error)
            return std::unexpected(fmt::format("no temporary folder: {}", error.message()));
        staging = make_temp_folder(temp / "tolvek-update-");
    }
    if (!staging)
        return std::unexpected(errno_text("cannot make a temporary folder", staging.error()));
    // Removes the staging folder, with the new bundle or the swapped-out old one inside, on each
    // return.
    RemoveOnExit cleanup(*staging);

    if (auto unpacked = unpack_package(archive_bytes, *staging); !unpacked)
        return unpacked;

    // The package holds exactly one folder: the new bundle.
    std::error_code error;
    std::vector<fs::path> top;
    for (fs::directory_iterator it(*staging, error), end; !error && it != end; it.increment(error))
        top.push_back(it->path());
    if (error || top.size() != 1)
        return std::unexpected(std::string("the package does not hold exactly one folder"));
    fs::path new_bundle = top[0];
    if (auto shaped = check_bundle_shape(new_bundle, layout); !shaped)
        return shaped;

    if (!privileged) {
        // One atomic step: the bundle path always names a whole bundle, old or new.
        if (::renameat2(AT_FDCWD, new_bundle.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) {
            ::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);
            return {};
        }
        int exchange_error = errno;
        if (lacks_rights(exchange_error)) {
            // The new bundle is still in the staging folder, and the script below moves it.
            privileged = true;
        } else if (exchange_error == EINVAL || exchange_error == ENOSYS) {
            // The file system cannot swap: move the old bundle aside, then the new one in.
            fs::path aside = *staging / ".old";
            if (::rename(bundle.c_str(), aside.c_str()) != 0) {
                if (!lacks_rights(errno))
                    return std::unexpected(errno_text("cannot move the running app aside", errno));
                // The bundle has not moved, so the privileged script can still take over.
                privileged = true;
            } else if (::rename(new_bundle.c_str(), bundle.c_str()) != 0) {
                int move_error = errno;
                // Should the old bundle not go back, it must not be removed with the staging folder.
                if (::rename(aside.c_str(), bundle.c_str()) != 0)
                    cleanup.keep();
                return std::unexpected(errno_text("cannot move the new app into place", move_error));
            } else {
                ::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);
                return {};
            }
        } else {
            return std::unexpected(errno_text("cannot move the new app into place", exchange_error));
        }
    }

    // Reached when staging is in the temporary folder, or when the exchange or moving the bundle
    // aside lacked rights.
    auto replaced = replace_bundle_privileged(options.pkexec, bundle, new_bundle);
    if (!replaced)
        return replaced;
    ::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);
    return {};
}

} // namespace tolvek
