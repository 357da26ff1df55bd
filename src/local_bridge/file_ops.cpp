#include "local_bridge/file_ops.h"

#include "bridge_core/args.h"
#include "local_bridge/nofollow_fd.h"
#include "local_bridge/walk.h"
#include "support/base64.h"
#include "support/os_error.h"
#include "support/random.h"
#include "support/regular_file.h"
#include "support/text.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace tolvek {

namespace {

constexpr double BYTES_PER_MB = 1048576.0;
constexpr std::uint64_t FILE_SIZE_LIMIT_MB = FILE_SIZE_LIMIT / 1048576;
// Reads are encoded as they arrive; a multiple of 3 keeps the pieces of Base64 joinable.
constexpr std::size_t READ_CHUNK_BYTES = 3 * 256 * 1024;
constexpr int TEMP_NAME_ATTEMPTS = 16;
constexpr std::string_view TEMP_NAME_PREFIX = ".tolvek-write-";
constexpr std::string_view TEMP_NAME_SUFFIX = ".tmp";
constexpr std::size_t TEMP_NAME_DIGITS = 16;
// A temporary sibling this old was left by a write that never finished: a live write touches its
// file as it goes and renames it within moments.
constexpr std::time_t STALE_TEMP_SECONDS = 10 * 60;
// The ACL that decides who may use a file (one with only the owner, group and other entries is
// kept in the mode alone and has no attribute).
constexpr char const ACCESS_ACL_NAME[] = "system.posix_acl_access";

std::string too_large_to_read(std::uint64_t size)
{
    return fmt::format("that file is {:.1f} MB \u2014 larger than Tolvek reads in one go ({} MB)",
        static_cast<double>(size) / BYTES_PER_MB, FILE_SIZE_LIMIT_MB);
}

std::string too_large_to_write(std::uint64_t size)
{
    return fmt::format("that file is {:.1f} MB \u2014 larger than Tolvek writes in one go ({} MB)",
        static_cast<double>(size) / BYTES_PER_MB, FILE_SIZE_LIMIT_MB);
}

std::unexpected<std::string> write_failure(int errnum)
{
    return std::unexpected(fmt::format("could not write the file: {}", os_error_text(errnum)));
}

std::unexpected<std::string> error(std::string_view text)
{
    return std::unexpected(std::string(text));
}

int retry_open_at(int dir_fd, char const* name, int flags, mode_t mode = 0)
{
    int fd;
    do
        fd = ::openat(dir_fd, name, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads the regular file open at fd (at most FILE_SIZE_LIMIT bytes) straight into Base64.
std::expected<std::pair<std::uint64_t, std::string>, std::string> read_as_base64(int fd, std::uint64_t expected_size)
{
    std::string encoded;
    encoded.reserve(base64_encoded_size(expected_size) + 1); // +1: the encoder's terminator
    auto chunk = std::make_unique_for_overwrite<unsigned char[]>(READ_CHUNK_BYTES);
    std::uint64_t total = 0;
    while (true) {
        std::size_t filled = 0;
        while (filled < READ_CHUNK_BYTES) {
            auto const got = ::read(fd, chunk.get() + filled, READ_CHUNK_BYTES - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return error(FILE_NOT_READ_ERROR);
            if (got == 0)
                break;
            filled += static_cast<std::size_t>(got);
        }
        total += filled;
        // A file that grew past the limit since its size was checked is refused like a large one.
        if (total > FILE_SIZE_LIMIT)
            return std::unexpected(too_large_to_read(total));
        base64_encode_append(encoded, chunk.get(), filled);
        if (filled < READ_CHUNK_BYTES)
            break;
    }
    return std::pair { total, std::move(encoded) };
}

std::string temp_sibling_name()
{
    return fmt::format("{}{:016x}{}", TEMP_NAME_PREFIX, random_u64(), TEMP_NAME_SUFFIX);
}

bool is_temp_sibling_name(std::string_view name)
{
    if (name.size() != TEMP_NAME_PREFIX.size() + TEMP_NAME_DIGITS + TEMP_NAME_SUFFIX.size()
        || !name.starts_with(TEMP_NAME_PREFIX) || !name.ends_with(TEMP_NAME_SUFFIX))
        return false;
    auto const digits = name.substr(TEMP_NAME_PREFIX.size(), TEMP_NAME_DIGITS);
    return std::ranges::all_of(digits, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the temporary siblings that writes into this folder left behind when they were cut
// short (the process ended between making and renaming them): files of this user, named as
// temp_sibling_name names them, not changed for STALE_TEMP_SECONDS. A folder that cannot be listed
// is left as it is.
void remove_stale_temp_siblings(int dir_fd)
{
    UniqueFd listing(retry_open_at(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing)
        return;
    std::unique_ptr<DIR, int (*)(DIR*)> const dir(::fdopendir(listing.get()), ::closedir);
    if (!dir)
        return;
    listing.release();
    std::time_t const now = std::time(nullptr);
    uid_t const user = ::geteuid();
    while (dirent const* entry = ::readdir(dir.get())) {
        if (!is_temp_sibling_name(entry->d_name))
            continue;
        struct stat st;
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)
            || st.st_uid != user || now - st.st_mtim.tv_sec < STALE_TEMP_SECONDS)
            continue;
        ::unlinkat(dir_fd, entry->d_name, 0);
    }
}

// Attributes the system keeps up to date itself or drops when a file's content is written, so
// writing in place would not keep them either; new content must never take over the old file's
// capabilities or integrity records.
bool kept_by_the_system(std::string_view name)
{
    return name == "security.capability" || name == "security.ima" || name == "security.evm";
}

// The names of the extended attributes of the open file (empty where the file system keeps none),
// or none when they cannot be listed.
std::optional<std::vector<std::string>> attribute_names(int fd)
{
    std::string buffer;
    while (true) {
        auto const size = ::flistxattr(fd, nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP ? std::optional(std::vector<std::string> {}) : std::nullopt;
        buffer.resize(static_cast<std::size_t>(size));
        auto const got = ::flistxattr(fd, buffer.data(), buffer.size());
        if (got >= 0) {
            buffer.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) // ERANGE: the list grew in between
            return std::nullopt;
    }
    std::vector<std::string> names;
    for (std::size_t at = 0; at < buffer.size();) {
        auto const end = std::min(buffer.find('\0', at), buffer.size());
        if (end > at)
            names.emplace_back(buffer, at, end - at);
        at = end + 1;
    }
    return names;
}

// The value of one extended attribute of the open file, or none with errno set.
std::optional<std::string> attribute_value(int fd, char const* name)
{
    std::string value;
    while (true) {
        auto const size = ::fgetxattr(fd, name, nullptr, 0);
        if (size < 0)
            return std::nullopt;
        value.resize(static_cast<std::size_t>(size));
        auto const got = ::fgetxattr(fd, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return value;
        }
        if (errno != ERANGE)
            return std::nullopt;
    }
}

// Gives the new file `to` the extended attributes of the old file `from`, its ACLs included, and
// takes away an access ACL the new file got from its folder's default where the old file has
// none. False when that cannot be done whole (an attribute cannot be read or set).
bool carry_attributes(int from, int to)
{
    auto names = attribute_names(from);
    if (!names)
        return false;
    // The access ACL last: it may take away the rights that setting the others needs.
    std::ranges::stable_partition(*names, [](std::string const& name) { return name != ACCESS_ACL_NAME; });
    for (auto const& name : *names) {
        if (kept_by_the_system(name))
            continue;
        auto const value = attribute_value(from, name.c_str());
        if (!value) {
            if (errno == ENODATA) // removed since it was listed
                continue;
            return false;
        }
        // An equal value (such as a security label the system gave the new file) needs no setting.
        if (auto const present = attribute_value(to, name.c_str()); present && *present == *value)
            continue;
        if (::fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0)
            return false;
    }
    if (std::ranges::find(*names, ACCESS_ACL_NAME) == names->end() && ::fremovexattr(to, ACCESS_ACL_NAME) != 0
        && errno != ENODATA && errno != ENOTSUP)
        return false;
    return true;
}

// The permissions of the replacement: the old file's, less the set-id bits that the kernel takes
// away when an unprivileged writer changes a file's content (set-gid only with group-execute:
// without it the bit marks mandatory locking, not a privilege). New content must never run with
// the privileges granted to the old, whoever wrote it.
mode_t replacement_mode(mode_t old_mode)
{
    mode_t mode = old_mode & 07777 & ~S_ISUID;
    if (mode & S_IXGRP)
        mode &= ~S_ISGID;
    return mode;
}

bool keeps_set_id_bits(mode_t mode)
{
    return replacement_mode(mode) != (mode & 07777);
}

// Writes bytes at offset `at` of the open file: 0, or the errno of the write that failed.
int write_at(int fd, std::uint64_t at, std::string_view bytes)
{
    if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0)
        return errno;
    return write_all(fd, bytes);
}

// Takes the room that writing the first `size` bytes over the open file (`old_size` bytes long)
// needs, without changing its content or length: the blocks it lacks in that range (holes, the
// part past its end) are given to it, so that the old bytes can then be written over without
// running out of room. 0, or the errno that stopped it. A file system that cannot reserve room is
// left as it is: such file systems keep no holes as a rule, so only the part past the end needs
// new room, and the caller writes that part before the old bytes.
int reserve_room(int fd, std::uint64_t old_size, std::uint64_t size)
{
    if (size == 0 || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0)
        return 0;
    int const failed = errno;
    if (failed == EOPNOTSUPP)
        return 0;
    // Gives back what was reserved past the end before the room ran out.
    ::ftruncate(fd, static_cast<off_t>(old_size));
    return failed;
}

// Writes the whole content over the open file, as writing the file in place does, and takes the
// set-id bits of replacement_mode away from it as a replacement would. The system takes them away
// on its own only from a writer without the privilege to keep them (root keeps them), so they are
// cleared here, before the content changes: the new content is never set-id, not even for a
// moment. A writer who does not own the file cannot change its mode; a truncation to the length
// the file has drops the bits then unless the writer may keep them, and the content is written
// only once they are gone. A write that fails leaves the old content whole: the room for the new
// content is taken first, the part past the old end is written next (a limit on the size of the
// writer's files stops it there), and only then are the old bytes written over; the file is cut to
// its new length last.
std::expected<void, std::string> write_in_place(int fd, std::string const& bytes)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return write_failure(errno);
    if (keeps_set_id_bits(st.st_mode)) {
        if (::fchmod(fd, replacement_mode(st.st_mode)) != 0 && errno != EPERM)
            return write_failure(errno);
        if (::fstat(fd, &st) != 0)
            return write_failure(errno);
        if (keeps_set_id_bits(st.st_mode) && ::ftruncate(fd, st.st_size) != 0)
            return write_failure(errno);
        if (::fstat(fd, &st) != 0)
            return write_failure(errno);
        if (keeps_set_id_bits(st.st_mode))
            return write_failure(EPERM);
    }
    auto const old_size = static_cast<std::uint64_t>(st.st_size);
    std::string_view const content(bytes);
    if (int const failed = reserve_room(fd, old_size, content.size()))
        return write_failure(failed);
    if (content.size() > old_size) {
        if (int const failed = write_at(fd, old_size, content.substr(old_size))) {
            ::ftruncate(fd, static_cast<off_t>(old_size));
            return write_failure(failed);
        }
    }
    if (int const failed = write_at(fd, 0, content.substr(0, std::min<std::uint64_t>(content.size(), old_size))))
        return write_failure(failed);
    if (content.size() < old_size && ::ftruncate(fd, static_cast<off_t>(content.size())) != 0)
        return write_failure(errno);
    if (::fsync(fd) != 0)
        return write_failure(errno);
    return {};
}

// Whether content of `size` bytes takes no more room written over the open file than the file
// already holds: it is no longer than the file, and no hole of a sparse file lies under it. Where
// holes cannot be looked for, the file counts as holding all its length.
bool fits_in_held_room(int fd, struct stat const& st, std::uint64_t size)
{
    if (size > static_cast<std::uint64_t>(st.st_size))
        return false;
    if (size == 0)
        return true;
    off_t const hole = ::lseek(fd, 0, SEEK_HOLE);
    return hole < 0 || static_cast<std::uint64_t>(hole) >= size;
}

// A replacement by rename could not be put in place of the old file, but writing into it can.
bool rename_refused(int errnum)
{
    return errnum == EACCES || errnum == EPERM || errnum == EBUSY;
}

// Writes `bytes` to `name` inside the folder open at dir_fd (an O_PATH descriptor is enough): into
// a new sibling file that is synced and renamed over the name, so the old content stays whole until
// the new one is complete. The replacement keeps the old file's owner, group, mode (less the set-id
// bits of replacement_mode) and extended attributes (ACLs included). An existing file is written in
// place instead, losing the same set-id bits, wherever a replacement would not be the same file to
// its other users: when its owner or an attribute cannot be kept, when it has other hard links,
// when the folder takes no new entry or refuses the rename, and when the disk is too full for a
// second copy of content that fits in the room the old file holds. Writing in place takes the room
// for the new content first, so a write that does not fit fails with the old content whole. Stale
// siblings of earlier writes that never finished are removed first.
std::expected<void, std::string> replace_file_in(int dir_fd, std::string const& name, std::string const& bytes)
{
    remove_stale_temp_siblings(dir_fd);
    struct stat old;
    bool exists = false;
    UniqueFd old_fd;
    if (::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(old.st_mode))
            return error(POINTS_ELSEWHERE_ERROR);
        if (!S_ISREG(old.st_mode))
            return error(NOT_A_FILE_THERE_ERROR);
        // The file itself must be writable, as it would have to be for writing it in place.
        old_fd.reset(retry_open_at(dir_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!old_fd)
            return errno == ELOOP ? error(POINTS_ELSEWHERE_ERROR) : write_failure(errno);
        if (::fstat(old_fd.get(), &old) != 0)
            return write_failure(errno);
        if (!S_ISREG(old.st_mode))
            return error(NOT_A_FILE_THERE_ERROR);
        exists = true;
    } else if (errno != ENOENT) {
        return write_failure(errno);
    }
    if (exists && old.st_nlink > 1)
        return write_in_place(old_fd.get(), bytes);
    bool const fits_in_old = exists && fits_in_held_room(old_fd.get(), old, bytes.size());

    std::string temp_name;
    UniqueFd temp_fd;
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS && !temp_fd; ++attempt) {
        temp_name = temp_sibling_name();
        temp_fd.reset(retry_open_at(dir_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!temp_fd && errno != EEXIST)
            break;
    }
    if (!temp_fd) {
        int const create_error = errno;
        if (exists
            && (create_error == EACCES || create_error == EPERM
                || (fits_in_old && (create_error == ENOSPC || create_error == EDQUOT))))
            return write_in_place(old_fd.get(), bytes);
        return write_failure(create_error);
    }

    auto drop_temp = [&] {
        temp_fd.reset();
        ::unlinkat(dir_fd, temp_name.c_str(), 0);
    };
    auto fail = [&](int errnum) {
        drop_temp();
        return write_failure(errnum);
    };
    if (exists) {
        // The replacement keeps the file's owner, group, attributes and permissions (less the
        // set-id bits of replacement_mode), or the file is written in place (owner first: a change
        // of owner clears the set-id bits; the mode last, as setting an ACL changes it).
        struct stat made;
        if (::fstat(temp_fd.get(), &made) != 0)
            return fail(errno);
        if (((made.st_uid != old.st_uid || made.st_gid != old.st_gid)
                && ::fchown(temp_fd.get(), old.st_uid, old.st_gid) != 0)
            || !carry_attributes(old_fd.get(), temp_fd.get())) {
            drop_temp();
            return write_in_place(old_fd.get(), bytes);
        }
        if (::fchmod(temp_fd.get(), replacement_mode(old.st_mode)) != 0)
            return fail(errno);
    }
    if (int const failed = write_all(temp_fd.get(), bytes)) {
        if (fits_in_old && (failed == ENOSPC || failed == EDQUOT)) {
            drop_temp();
            return write_in_place(old_fd.get(), bytes);
        }
        return fail(failed);
    }
    if (::fsync(temp_fd.get()) != 0)
        return fail(errno);
    if (::close(temp_fd.release()) != 0)
        return fail(errno);
    // renameat replaces whatever the name is now, a link included, without following it.
    if (::renameat(dir_fd, temp_name.c_str(), dir_fd, name.c_str()) != 0) {
        int const rename_error = errno;
        if (exists && rename_refused(rename_error)) {
            drop_temp();
            return write_in_place(old_fd.get(), bytes);
        }
        return fail(rename_error);
    }
    // The folder is synced through a readable descriptor of its own; a folder that cannot be read
    // is left to the system's own flush.
    UniqueFd readable_dir(retry_open_at(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (readable_dir)
        ::fsync(readable_dir.get());
    return {};
}

} // namespace

OpResult index_folder(ShellRef const&, SharedBridge& bridge, Args const& args)
{
    auto path = required_str_arg(args, "path");
    if (!path)
        return std::unexpected(std::move(path.error()));
    auto resolved = resolve_granted_path(bridge, *path);
    if (!resolved)
        return std::unexpected(std::move(resolved.error()));
    struct stat st;
    if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return error(NOT_A_FOLDER_ERROR);

    FolderWalk walk = walk_folder(*resolved);
    nlohmann::json files = nlohmann::json::array();
    files.get_ref<nlohmann::json::array_t&>().reserve(walk.files.size());
    for (auto& entry : walk.files)
        files.push_back(folder_entry_json(std::move(entry)));

    nlohmann::json reply = nlohmann::json::object();
    reply["path"] = to_valid_utf8(resolved->native());
    reply["files"] = std::move(files);
    reply["truncated"] = walk.truncated;
    reply["limit"] = WALK_FILE_LIMIT;
    reply["deviceId"] = current_device_id(bridge);
    return reply;
}

OpResult read_file(ShellRef const&, SharedBridge& bridge, Args const& args)
{
    auto path = required_str_arg(args, "path");
    if (!path)
        return std::unexpected(std::move(path.error()));
    auto resolved = resolve_granted_path(bridge, *path);
    if (!resolved)
        return std::unexpected(std::move(resolved.error()));
    if (!resolved->has_filename())
        return error(NOT_A_FILE_ERROR); // the root folder "/"

    auto parent = open_folder_no_links(resolved->parent_path(), O_PATH);
    if (!parent)
        return error(FILE_IS_GONE_ERROR);
    std::string const name = resolved->filename().native();
    struct stat st;
    // A link here was swapped in after the path was checked: the checked file is gone.
    if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
        return error(FILE_IS_GONE_ERROR);
    if (!S_ISREG(st.st_mode))
        return error(NOT_A_FILE_ERROR);
    if (static_cast<std::uint64_t>(st.st_size) > FILE_SIZE_LIMIT)
        return std::unexpected(too_large_to_read(static_cast<std::uint64_t>(st.st_size)));

    UniqueFd fd(retry_open_at(parent->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return error(errno == ELOOP ? FILE_IS_GONE_ERROR : FILE_NOT_READ_ERROR);
    if (::fstat(fd.get(), &st) != 0)
        return error(FILE_NOT_READ_ERROR);
    if (!S_ISREG(st.st_mode))
        return error(NOT_A_FILE_ERROR);
    if (static_cast<std::uint64_t>(st.st_size) > FILE_SIZE_LIMIT)
        return std::unexpected(too_large_to_read(static_cast<std::uint64_t>(st.st_size)));

    auto content = read_as_base64(fd.get(), static_cast<std::uint64_t>(st.st_size));
    if (!content)
        return std::unexpected(std::move(content.error()));

    nlohmann::json reply = nlohmann::json::object();
    reply["path"] = to_valid_utf8(resolved->native());
    reply["size"] = content->first;
    reply["contentB64"] = std::move(content->second);
    return reply;
}

OpResult write_file(ShellRef const&, SharedBridge& bridge, Args const& args)
{
    auto folder = required_str_arg(args, "folder");
    if (!folder)
        return std::unexpected(std::move(folder.error()));
    auto name = required_str_arg(args, "name");
    if (!name)
        return std::unexpected(std::move(name.error()));
    // Only looked for here; built once the target passes, so a refused write never builds it.
    if (!args.has("contentB64", ArgKind::base64))
        return std::unexpected(std::string("missing contentB64"));

    auto target = resolve_write_target(bridge, *folder, *name);
    if (!target)
        return std::unexpected(std::move(target.error()));
    struct stat st;
    if (::stat(target->c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return error(NOT_A_FILE_THERE_ERROR);

    auto content = base64_arg(args, "contentB64");
    if (!content)
        return std::unexpected(std::move(content.error()));

    // Text too long to be a file Tolvek writes was summed up as it was read, never decoded.
    if (content->long_text) {
        if (!content->long_text->readable)
            return error(CONTENT_NOT_READABLE_ERROR);
        return std::unexpected(too_large_to_write(content->long_text->decoded_bytes));
    }
    auto bytes = base64_decode_strict(content->text);
    if (!bytes)
        return error(CONTENT_NOT_READABLE_ERROR);
    if (bytes->size() > FILE_SIZE_LIMIT)
        return std::unexpected(too_large_to_write(bytes->size()));

    // O_PATH: writing needs only search and write permission on the folder, not read permission.
    auto folder_fd = open_folder_no_links(target->parent_path(), O_PATH);
    if (!folder_fd) {
        // A folder on the checked path became a link or a file after the check.
        if (folder_fd.error() == ENOTDIR || folder_fd.error() == ELOOP)
            return error(NOT_A_FOLDER_ERROR);
        return write_failure(folder_fd.error());
    }
    if (auto written = replace_file_in(folder_fd->get(), target->filename().native(), *bytes); !written)
        return std::unexpected(std::move(written.error()));

    nlohmann::json reply = nlohmann::json::object();
    reply["path"] = to_valid_utf8(target->native());
    reply["size"] = bytes->size();
    return reply;
}

OpResult reveal(ShellRef const& shell, SharedBridge& bridge, Args const& args)
{
    auto path = required_str_arg(args, "path");
    if (!path)
        return std::unexpected(std::move(path.error()));
    auto resolved = resolve_granted_path(bridge, *path);
    if (!resolved)
        return std::unexpected(std::move(resolved.error()));
    if (!shell->reveal_item(*resolved))
        return error(REVEAL_FAILED_ERROR);
    return nlohmann::json { { "revealed", true } };
}

} // namespace tolvek
