// read_file, from the file to the exact text the page channel hands to WebKit, against the raw
// floor: read the file, EVP_EncodeBlock, and the same escaping into one buffer (the same text).
//
// Each measurement runs in a fresh process (this program started again with --side), so its peak
// RSS growth (VmHWM after less VmHWM before) is its own. Sides alternate round by round; the cache
// is warm (the file is written first and read once). At 1, 5 and 25 MiB: the time of each side as
// CPU time (user + system, page faults included: both sides run on one thread, so this is their
// work, whatever else the machine runs) and as wall time, its peak RSS growth, min/median/max, and
// the ratios road/raw of each round. The last lines are the goals (time: CPU time).
//
//   bench_read_file [--rounds N]

#include "local_bridge/file_ops.h"
#include "local_bridge/request.h"
#include "shell/gtk/page_channel.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace tolvek;

namespace {

constexpr std::string_view REQUEST_ID = "bench-read";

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

long vm_hwm_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:"))
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Escapes for a JavaScript string literal inside JSON text: runs that need no escape go in one
// piece. The path and the envelope are the only parts that need any.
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
        case '"': out += "\\\\\\\""; break; // \" in JSON, escaped again for the script
        case '\\': out += "\\\\\\\\"; break;
        default: {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        }
        }
    }
}

// The floor: read it all, encode it, write the delivered text once.
std::string raw_text(fs::path const& path)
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
    int const n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), reinterpret_cast<unsigned char const*>(bytes.data()),
        static_cast<int>(filled));
    b64.resize(static_cast<std::size_t>(n));
    std::string text;
    text.reserve(b64.size() + path.native().size() + 160);
    text += "window.__TOLVEK_DELIVER__ && window.__TOLVEK_DELIVER__(\"tolvek-local-response\\n{\\\"data\\\":{\\\"contentB64\\\":\\\"";
    append_escaped(text, b64);
    text += "\\\",\\\"path\\\":\\\"";
    append_escaped(text, path.native());
    text += "\\\",\\\"size\\\":" + std::to_string(filled) + "},\\\"id\\\":\\\"";
    append_escaped(text, REQUEST_ID);
    text += "\\\",\\\"ok\\\":true}\");";
    return text;
}

// The product's road: the operation, the reply text, the delivery script. Everything stays alive
// until the script is made, as on the request thread and the main loop.
std::string road_text(SharedBridge& bridge, fs::path const& path)
{
    nlohmann::json const args { { "path", path.native() } };
    Reply reply { std::string(REQUEST_ID), read_file(ShellRef(), bridge, args) };
    if (!reply.result) {
        std::fprintf(stderr, "read_file failed: %s\n", reply.result.error().c_str());
        std::exit(1);
    }
    std::string payload = reply_payload(reply);
    auto script = gtk::page_delivery_script(LOCAL_RESPONSE_EVENT, payload);
    return script ? std::move(*script) : std::string();
}

double cpu_seconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One side in this process: prints "<CPU seconds> <wall seconds> <peak growth KiB> <text bytes>".
int run_side(std::string_view side, fs::path const& file, bool check)
{
    fs::path const root = file.parent_path();
    SharedBridge bridge(BridgeState { "dev_bench", {}, std::nullopt }, root / "local-bridge.json");
    add_root(bridge, root);
    long const before = vm_hwm_kib();
    double const cpu_start = cpu_seconds();
    auto const start = std::chrono::steady_clock::now();
    std::string const text = side == "raw" ? raw_text(file) : road_text(bridge, file);
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double const cpu = cpu_seconds() - cpu_start;
    long const growth = vm_hwm_kib() - before;
    if (check && text != raw_text(file)) {
        std::fprintf(stderr, "the road's text differs from the floor's\n");
        return 1;
    }
    std::printf("%.6f %.6f %ld %zu\n", cpu, seconds, growth, text.size());
    return 0;
}

struct Sample {
    double cpu = 0;
    double seconds = 0;
    double growth_kib = 0;
};

Sample run_child(char const* self, std::string const& side, fs::path const& file)
{
    std::string command = std::string("'") + self + "' --side " + side + " --file '" + file.native() + "'";
    FILE* child = ::popen(command.c_str(), "r");
    Sample sample;
    std::size_t bytes = 0;
    if (!child || std::fscanf(child, "%lf %lf %lf %zu", &sample.cpu, &sample.seconds, &sample.growth_kib, &bytes) != 4) {
        std::fprintf(stderr, "a measurement failed (%s)\n", side.c_str());
        std::exit(1);
    }
    if (::pclose(child) != 0)
        std::exit(1);
    return sample;
}

struct Spread {
    double min, median, max;
};

Spread spread(std::vector<double> values)
{
    std::ranges::sort(values);
    return { values.front(), values[values.size() / 2], values.back() };
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 9;
    std::string side;
    fs::path file;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--side" && i + 1 < argc)
            side = argv[++i];
        else if (arg == "--file" && i + 1 < argc)
            file = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    if (!side.empty())
        return run_side(side, file, side == "check");

    fs::path const root = make_base();
    std::mt19937_64 random(7);
    std::vector<std::pair<std::string, double>> goals;
    std::printf("side   size     CPU ms min/median/max      wall ms min/median/max     peak RSS growth MiB min/median/max\n");
    for (std::size_t const mib : { 1, 5, 25 }) {
        fs::path const path = root / ("file-" + std::to_string(mib) + "MiB.bin");
        {
            std::string content(mib * 1048576, '\0');
            for (auto& c : content)
                c = static_cast<char>(random());
            std::ofstream(path, std::ios::binary) << content;
        }
        // Same text on both sides, and a warm cache.
        if (run_child(argv[0], "check", path).seconds < 0)
            return 1;
        std::vector<double> raw_c, road_c, raw_t, road_t, raw_m, road_m, ratio_c, ratio_t, ratio_m;
        for (int round = 0; round < rounds; ++round) {
            Sample raw, road;
            if (round % 2 == 0) {
                raw = run_child(argv[0], "raw", path);
                road = run_child(argv[0], "road", path);
            } else {
                road = run_child(argv[0], "road", path);
                raw = run_child(argv[0], "raw", path);
            }
            raw_c.push_back(raw.cpu * 1000);
            road_c.push_back(road.cpu * 1000);
            ratio_c.push_back(road.cpu / raw.cpu);
            raw_t.push_back(raw.seconds * 1000);
            road_t.push_back(road.seconds * 1000);
            raw_m.push_back(raw.growth_kib / 1024);
            road_m.push_back(road.growth_kib / 1024);
            ratio_t.push_back(road.seconds / raw.seconds);
            ratio_m.push_back(road.growth_kib / std::max(1.0, raw.growth_kib));
        }
        auto print = [&](char const* name, std::vector<double> const& c, std::vector<double> const& t, std::vector<double> const& m) {
            auto const sc = spread(c), st = spread(t), sm = spread(m);
            std::printf("%-6s %2zu MiB  %6.1f %6.1f %6.1f    %6.1f %6.1f %6.1f    %6.1f %6.1f %6.1f\n", name, mib, sc.min, sc.median,
                sc.max, st.min, st.median, st.max, sm.min, sm.median, sm.max);
        };
        print("raw", raw_c, raw_t, raw_m);
        print("road", road_c, road_t, road_m);
        auto const rc = spread(ratio_c), rt = spread(ratio_t), rm = spread(ratio_m);
        std::printf("road/raw %2zu MiB: CPU time %.2f/%.2f/%.2f  wall time %.2f/%.2f/%.2f  peak memory %.2f/%.2f/%.2f\n", mib,
            rc.min, rc.median, rc.max, rt.min, rt.median, rt.max, rm.min, rm.median, rm.max);
        if (mib == 25) {
            goals.emplace_back("read_file_25MiB_time", rc.median);
            goals.emplace_back("read_file_25MiB_memory", rm.median);
        }
    }
    fs::remove_all(root);
    std::printf("goal %s: %.2f (limit 1.3)\n", goals[0].first.c_str(), goals[0].second);
    std::printf("goal %s: %.2f (limit 1.5)\n", goals[1].first.c_str(), goals[1].second);
    return 0;
}
