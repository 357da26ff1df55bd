// read_file of a 25 MiB file against a raw read + Base64 + JSON-escaped reply text of the same
// file. Warm cache. Also times the reply text the intake makes from the operation's JSON.
// Prints the median times and the ratios.

#include "local_bridge/file_ops.h"
#include "support/json_reply.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

constexpr std::size_t FILE_SIZE = 26214400;
constexpr int ROUNDS = 10;

fs::path make_base()
{
    std::string base = fs::temp_directory_path();
    if (char const* chosen = std::getenv("TOLVEK_BENCH_DIR"))
        base = chosen;
    std::string pattern = base + "/tolvek-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return fs::canonical(pattern);
}

// Copies runs that need no escape in one go; escapes the rest.
void append_escaped(std::string& out, std::string_view text)
{
    auto needs_escape = [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; };
    while (!text.empty()) {
        auto const plain = static_cast<std::size_t>(std::ranges::find_if(text, needs_escape) - text.begin());
        out.append(text.substr(0, plain));
        if (plain == text.size())
            break;
        char const c = text[plain];
        text.remove_prefix(plain + 1);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        }
        }
    }
}

// The plain way: read it all, encode it, write the reply text.
std::string raw_reply(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    ::fstat(fd, &st);
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t filled = 0;
    ssize_t got;
    while (filled < bytes.size() && (got = ::read(fd, bytes.data() + filled, bytes.size() - filled)) > 0)
        filled += static_cast<std::size_t>(got);
    ::close(fd);
    std::string b64((filled + 2) / 3 * 4 + 1, '\0');
    int const n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(filled));
    b64.resize(static_cast<std::size_t>(n));
    std::string reply;
    reply.reserve(b64.size() + path.native().size() + 64);
    reply += "{\"contentB64\":\"";
    append_escaped(reply, b64);
    reply += "\",\"path\":\"";
    append_escaped(reply, path.native());
    reply += "\",\"size\":" + std::to_string(filled) + "}";
    return reply;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::ranges::sort(values);
    return values[values.size() / 2];
}

} // namespace

int main()
{
    fs::path const root = make_base();
    fs::path const file = root / "large.bin";
    {
        std::mt19937_64 random(7);
        std::string content(FILE_SIZE, '\0');
        for (auto& c : content)
            c = static_cast<char>(random());
        std::ofstream(file, std::ios::binary) << content;
    }
    SharedBridge bridge(BridgeState { "dev_bench", {}, std::nullopt }, root / "local-bridge.json");
    add_root(bridge, root);
    ShellRef const no_shell;
    nlohmann::json const args { { "path", file.native() } };

    std::vector<double> raw_times, op_times, text_times;
    std::size_t raw_size = 0, op_size = 0;
    for (int round = 0; round < ROUNDS + 1; ++round) {
        auto start = std::chrono::steady_clock::now();
        raw_size = raw_reply(file).size();
        double const raw = seconds_since(start);

        start = std::chrono::steady_clock::now();
        auto reply = read_file(no_shell, bridge, args);
        double const op = seconds_since(start);
        if (!reply) {
            std::fprintf(stderr, "read_file failed: %s\n", reply.error().c_str());
            return 1;
        }
        start = std::chrono::steady_clock::now();
        op_size = to_compact_json(*reply).size();
        double const text = seconds_since(start);
        if (round > 0) {
            raw_times.push_back(raw);
            op_times.push_back(op);
            text_times.push_back(text);
        }
    }
    fs::remove_all(root);

    double const raw = median(raw_times), op = median(op_times), text = median(text_times);
    std::printf("raw read + Base64 + JSON text: %.1f ms (%zu bytes of reply)\n", raw * 1000, raw_size);
    std::printf("read_file (reply JSON value):  %.1f ms\n", op * 1000);
    std::printf("ratio read_file/raw: %.3f (goal <= 1.30)\n", op / raw);
    std::printf("to_compact_json of that reply: %.1f ms (%zu bytes); read_file + it vs raw: %.3f\n", text * 1000, op_size,
        (op + text) / raw);
    return 0;
}
