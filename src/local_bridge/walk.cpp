/*
 * Walks a folder tree with an explicit stack of pending folders rather than recursion. run pops
 * one folder at a time, and list_folder reads all of its entries: it records each regular file as
 * a FolderEntry at once and pushes each subfolder with the device and inode its listing showed. So
 * a folder's files come before its subfolders, and the subfolder pushed last is read next. Each
 * subfolder is reopened later without following links and checked against that device and inode.
 * Files are fingerprinted by hashing their first HASHED_PREFIX_BYTES through one member buffer and
 * hasher.
 */
#include "local_bridge/walk.h"

#include "local_bridge/nofollow_fd.h"
#include "support/sha256.h"
#include "support/text.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek {

namespace {

// The dev and ino are what fstatat reported in the parent's listing; the root's zeros are never
// compared, because open_folder opens the root another way.
struct PendingFolder {
    std::string path;
    std::string rel_prefix; // "" for the root, else "a/b/"
    dev_t dev { 0 };
    ino_t ino { 0 };
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

bool is_hidden_name(std::string_view name)
{
    return name.starts_with('.') || name.starts_with("~$");
}

std::string join_path(std::string_view folder, std::string_view name)
{
    // A slash is added only when the folder lacks one, so root "/" and "a" give "/a", not "//a".
    std::string joined;
    joined.reserve(folder.size() + 1 + name.size());
    joined.append(folder);
    if (!joined.ends_with('/'))
        joined.push_back('/');
    joined.append(name);
    return joined;
}

// Times before the epoch, and seconds so large that seconds * 1000 + 999 would overflow 64 bits,
// give 0. For example, tv_sec 1700000000 with tv_nsec 250000000 gives 1700000000250.
std::uint64_t modified_ms_of(struct stat const& st)
{
    auto const seconds = st.st_mtim.tv_sec;
    if (seconds < 0)
        return 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    if (static_cast<std::uint64_t>(seconds) > (max - 999) / 1000)
        return 0;
    return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

int retry_open_at(int dir_fd, char const* name, int flags)
{
    // Retries only while a signal interrupts the open; any other failure returns -1 with errno
    // set.
    int fd;
    do
        fd = ::openat(dir_fd, name, flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

class Walker {
public:
    explicit Walker(std::string root)
        : m_root(std::move(root))
        , m_buffer(std::make_unique_for_overwrite<unsigned char[]>(HASHED_PREFIX_BYTES))
    {
    }

    FolderWalk run()
    {
        // The folder limit is tested after a pop, so exactly WALK_FOLDER_LIMIT folders with none
        // left pending ends untruncated.
        m_stack.push_back({ m_root, {}, 0, 0 });
        std::size_t folders_read = 0;
        bool is_root = true;
        while (!m_stack.empty()) {
            PendingFolder folder = std::move(m_stack.back());
            m_stack.pop_back();
            if (folders_read == WALK_FOLDER_LIMIT) {
                m_walk.truncated = true;
                break;
            }
            // Folders that cannot be opened return true here and still count toward folders_read.
            if (!list_folder(folder, is_root)) {
                m_walk.truncated = true;
                break;
            }
            is_root = false;
            ++folders_read;
        }
        return std::move(m_walk);
    }

private:
    UniqueFd open_folder(PendingFolder const& folder, bool is_root)
    {
        // The root has no listing entry to compare against, so it skips the device and inode check
        // below.
        if (is_root) {
            auto fd = open_folder_no_links(folder.path, O_RDONLY);
            return fd ? std::move(*fd) : UniqueFd();
        }
        // O_DIRECTORY and O_NOFOLLOW make this fail when the last component is now a symbolic link
        // or not a folder.
        UniqueFd fd(retry_open_at(AT_FDCWD, folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        // The folder must still be the one its parent's listing showed: a parent swapped for a
        // link since then leads somewhere else.
        if (fd && (::fstat(fd.get(), &st) != 0 || st.st_dev != folder.dev || st.st_ino != folder.ino))
            fd.reset();
        return fd;
    }

    // False when the file limit stopped the walk.
    bool list_folder(PendingFolder const& folder, bool is_root)
    {
        UniqueFd fd = open_folder(folder, is_root);
        if (!fd)
            return true;
        // fdopendir takes over the descriptor only on success, so fd is released only after dir
        // exists; otherwise UniqueFd still closes it.
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
        if (!dir)
            return true;
        fd.release();
        int const dir_fd = ::dirfd(dir.get());

        while (true) {
            errno = 0;
            dirent* entry = ::readdir(dir.get());
            if (!entry)
                break; // end of the listing, or a read error that ends it
            std::string_view const name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            // Tested before the hidden-name check: once WALK_FILE_LIMIT files are held, any
            // further entry, even a hidden one or a folder, stops the walk.
            if (m_walk.files.size() == WALK_FILE_LIMIT)
                return false;
            if (is_hidden_name(name))
                continue;
            struct stat st;
            // AT_SYMLINK_NOFOLLOW reports a symbolic link as a link, neither folder nor regular
            // file, so links fall through both branches; entries gone since readdir fail here.
            if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                if (name == "node_modules" || name == "__pycache__")
                    continue;
                std::string rel_prefix = folder.rel_prefix;
                rel_prefix.append(name);
                rel_prefix.push_back('/');
                m_stack.push_back({ join_path(folder.path, name), std::move(rel_prefix), st.st_dev, st.st_ino });
            } else if (S_ISREG(st.st_mode)) {
                m_walk.files.push_back(make_entry(dir_fd, folder, name, st));
            }
        }
        return true;
    }

    // Names become valid UTF-8 for the output, but hash_prefix gets the raw bytes, so the open
    // still finds a file whose name is not UTF-8.
    FolderEntry make_entry(int dir_fd, PendingFolder const& folder, std::string_view name, struct stat const& st)
    {
        FolderEntry entry;
        entry.name = to_valid_utf8(name);
        entry.rel_path = to_valid_utf8(folder.rel_prefix);
        entry.rel_path.append(entry.name);
        entry.path = to_valid_utf8(join_path(folder.path, name));
        entry.size = static_cast<std::uint64_t>(st.st_size);
        entry.modified_ms = modified_ms_of(st);
        entry.ext = file_extension(entry.name);
        entry.hash = hash_prefix(dir_fd, std::string(name));
        return entry;
    }

    // Reopens the file relative to the listing's descriptor and checks it is still regular. A read
    // error or end of file ends the loop, and whatever was filled is hashed; a 10-byte file hashes
    // its 10 bytes.
    std::string hash_prefix(int dir_fd, std::string const& name)
    {
        // O_NONBLOCK: a regular file swapped for a pipe must not hang the walk on open.
        UniqueFd fd(retry_open_at(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st;
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return {};
        std::size_t filled = 0;
        while (filled < HASHED_PREFIX_BYTES) {
            auto const got = ::read(fd.get(), m_buffer.get() + filled, HASHED_PREFIX_BYTES - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            filled += static_cast<std::size_t>(got);
        }
        m_hasher.update(m_buffer.get(), filled);
        return m_hasher.finish_hex();
    }

    std::string m_root;
    std::vector<PendingFolder> m_stack;
    FolderWalk m_walk;
    Sha256 m_hasher;
    std::unique_ptr<unsigned char[]> m_buffer;
};

} // namespace

FolderWalk walk_folder(std::filesystem::path const& root)
{
    return Walker(root.native()).run();
}

// A dot at index 0 gives no extension, so ".bashrc" gives "". "Report.TAR.GZ" gives "gz", and
// "notes." gives "".
std::string file_extension(std::string_view name)
{
    auto const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return unicode_lower(name.substr(dot + 1));
}

// Taking the entry by value lets its strings be moved into the JSON rather than copied.
nlohmann::json folder_entry_json(FolderEntry entry)
{
    nlohmann::json json = nlohmann::json::object();
    json["ext"] = std::move(entry.ext);
    json["hash"] = std::move(entry.hash);
    json["modified_ms"] = entry.modified_ms;
    json["name"] = std::move(entry.name);
    json["path"] = std::move(entry.path);
    json["rel_path"] = std::move(entry.rel_path);
    json["size"] = entry.size;
    return json;
}

} // namespace tolvek
