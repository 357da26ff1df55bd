// index_folder over 5,000 files of 1 MiB against a raw walk-and-hash of the same tree with the same
// hash library (one EVP context, one 1 MiB buffer). Warm cache: the tree is written first (into
// /dev/shm when it can take it, or $TOLVEK_BENCH_DIR), then both are timed in alternation.
// Prints the median times and their ratio.

#include "local_bridge/file_ops.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace tolvek;

namespace {

// 50 folders of 100 files make 5,000 files, about 5,000 MiB in all.
constexpr int FOLDERS = 50;
constexpr int FILES_PER_FOLDER = 100;
constexpr std::size_t FILE_SIZE = 1048576;
// Rounds that are timed; main runs one extra warm-up round before them.
constexpr int ROUNDS = 5;

fs::path make_base()
{
    // The base is TOLVEK_BENCH_DIR when set, otherwise /dev/shm if it is writable, otherwise the
    // system temporary folder.
    std::string base = "/dev/shm";
    if (char const* chosen = std::getenv("TOLVEK_BENCH_DIR"))
        base = chosen;
    else if (::access(base.c_str(), W_OK) != 0)
        base = fs::temp_directory_path();
    std::string pattern = base + "/tolvek-bench-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX inside `pattern` itself, so the string then names the
    // new folder.
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return fs::canonical(pattern);
}

struct RawEntry {
    std::string path;
    std::uint64_t size;
    std::string hash;
};

// The plain walk: listing, status without following links, 1 MiB prefix, SHA-256 in hex.
std::vector<RawEntry> raw_walk(fs::path const& root)
{
    // Fetched once per process and reused by every round; it is never freed.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<unsigned char> buffer(FILE_SIZE);
    std::vector<RawEntry> out;
    // A stack of folders gives a depth-first walk. The order of results follows readdir and is not
    // sorted.
    std::vector<std::string> stack { root.native() };
    while (!stack.empty()) {
        std::string folder = std::move(stack.back());
        stack.pop_back();
        DIR* dir = ::opendir(folder.c_str());
        if (!dir)
            continue;
        while (dirent* entry = ::readdir(dir)) {
            // Skips every name that starts with a dot: the "." and ".." entries and hidden files
            // alike.
            if (entry->d_name[0] == '.')
                continue;
            struct stat st;
            // With AT_SYMLINK_NOFOLLOW a symbolic link is neither a folder nor a regular file
            // here, so links are not followed and not listed.
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            std::string path = folder + "/" + entry->d_name;
            if (S_ISDIR(st.st_mode)) {
                stack.push_back(std::move(path));
            } else if (S_ISREG(st.st_mode)) {
                int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC);
                std::size_t filled = 0;
                if (fd >= 0) {
                    ssize_t got;
                    // read may return less than asked for, so reading repeats until 1 MiB is
                    // filled, end of file, or an error. If the open failed, `filled` stays 0 and
                    // the digest is that of no bytes.
                    while (filled < FILE_SIZE && (got = ::read(fd, buffer.data() + filled, FILE_SIZE - filled)) > 0)
                        filled += static_cast<std::size_t>(got);
                    ::close(fd);
                }
                unsigned char digest[32];
                unsigned int length = 0;
                // Reinitialising resets the one shared context for each file.
                EVP_DigestInit_ex2(ctx, md, nullptr);
                EVP_DigestUpdate(ctx, buffer.data(), filled);
                EVP_DigestFinal_ex(ctx, digest, &length);
                static char const hex_digits[] = "0123456789abcdef";
                std::string hex(64, '0');
                for (int i = 0; i < 32; ++i) {
                    // High nibble first, e.g. byte 0xa7 becomes "a7".
                    hex[2 * i] = hex_digits[digest[i] >> 4];
                    hex[2 * i + 1] = hex_digits[digest[i] & 15];
                }
                // The size comes from fstatat, not from the bytes read, so a file over 1 MiB
                // reports its full size while only its first 1 MiB is hashed.
                out.push_back({ std::move(path), static_cast<std::uint64_t>(st.st_size), std::move(hex) });
            }
        }
        ::closedir(dir);
    }
    EVP_MD_CTX_free(ctx);
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::ranges::sort(values);
    // Middle element after sorting; for the 5 timed rounds it is index 2.
    return values[values.size() / 2];
}

} // namespace

int main()
{
    fs::path const base = make_base();
    fs::path const root = base / "tree";
    std::printf("tree: %s (%d files of %zu bytes)\n", root.c_str(), FOLDERS * FILES_PER_FOLDER, FILE_SIZE);
    {
        std::mt19937_64 random(42);
        std::string content(FILE_SIZE, '\0');
        for (auto& c : content)
            c = static_cast<char>(random());
        for (int f = 0; f < FOLDERS; ++f) {
            fs::create_directories(root / ("folder" + std::to_string(f)));
            for (int i = 0; i < FILES_PER_FOLDER; ++i) {
                // Folder and file numbers (below 50 and 100) go in the first two bytes, so every
                // file has distinct content on top of the shared random bytes.
                content[0] = static_cast<char>(f);
                content[1] = static_cast<char>(i);
                // The temporary stream writes the whole buffer and closes the file at the end of
                // the statement.
                std::ofstream(root / ("folder" + std::to_string(f)) / ("file" + std::to_string(i) + ".bin"), std::ios::binary)
                    << content;
            }
        }
    }

    // The bridge's state file sits in `base`, so it is removed along with the tree at the end.
    SharedBridge bridge(BridgeState { "dev_bench", {}, std::nullopt }, base / "local-bridge.json");
    add_root(bridge, root);
    ShellRef const no_shell;
    nlohmann::json const args { { "path", root.native() } };

    std::vector<double> raw_times, op_times;
    std::size_t raw_count = 0, op_count = 0;
    // Each round times the raw walk first and index_folder second, in that same order every round.
    for (int round = 0; round < ROUNDS + 1; ++round) {
        auto start = std::chrono::steady_clock::now();
        raw_count = raw_walk(root).size();
        double const raw = seconds_since(start);
        start = std::chrono::steady_clock::now();
        auto reply = index_folder(no_shell, bridge, args);
        double const op = seconds_since(start);
        if (!reply) {
            std::fprintf(stderr, "index_folder failed: %s\n", reply.error().c_str());
            return 1;
        }
        // Both counts are printed so a mismatch between the two walks shows up next to the
        // timings.
        op_count = reply->at("files").size();
        if (round > 0) { // the first round only warms up
            raw_times.push_back(raw);
            op_times.push_back(op);
        }
    }
    fs::remove_all(base);

    double const raw = median(raw_times), op = median(op_times);
    std::printf("raw walk-and-hash: %.3f s (%zu files)\n", raw, raw_count);
    std::printf("index_folder:      %.3f s (%zu files)\n", op, op_count);
    // Above 1 means index_folder took longer than the raw walk.
    std::printf("ratio index_folder/raw: %.3f (goal <= 1.10)\n", op / raw);
    return 0;
}
