// The busy answer to a payload that finds no room (answer_without_room, as the window shell runs it
// on the main loop) for requests whose id is 1, 16 and 100 MiB long, against the floor: the scan
// of the payload (scan_json_nesting) and a reply made of one copy of the id's bytes, handed over as
// the shell takes a reply. The road writes its two log lines as the product does: to standard error
// (sent to /dev/null by this bench, so that a terminal does not set the pace) and to shell.log in a
// temporary data folder. Prints per id size the medians of both sides and ratios road/raw
// min/median/max over the rounds (the sides alternate round by round). Goal: road/raw at most 2.5
// at 100 MiB (the road builds the id once and writes it into the reply: two copies to the floor's
// one; its log lines cost nothing that grows with the id).
//
//   bench_busy_answer [--rounds N]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_rounds.h"
#include "local_bridge/intake.h"
#include "support/json_outline.h"

using namespace tolvek;
using bench::spread_of;

namespace {

// Just enough of a shell for the road: a data folder for shell.log, and an emit that takes the
// reply whole, as the window shell does.
class BenchShell final : public ShellHandle {
public:
    explicit BenchShell(std::filesystem::path data)
        : m_data(std::move(data))
    {
    }

    std::expected<std::filesystem::path, std::string> app_data_dir() const override { return m_data; }
    std::expected<std::filesystem::path, std::string> resource_dir() const override
    {
        return std::unexpected(std::string("none"));
    }
    void listen(std::string const&, EventHandler, OverflowHandler) override { }
    std::expected<void, std::string> emit(std::string const&, std::string payload_json) override
    {
        m_taken = std::move(payload_json);
        return {};
    }
    std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
    bool message_dialog(MessageDialogRequest const&) override { return false; }
    std::optional<std::filesystem::path> pick_folder() override { return std::nullopt; }
    std::expected<void, std::string> open_url(std::string const&) override { return {}; }
    std::expected<void, std::string> reveal_item(std::filesystem::path const&) override { return {}; }

    // The size of the last reply taken, which is then let go.
    std::size_t release()
    {
        std::size_t const size = m_taken.size();
        std::string().swap(m_taken);
        return size;
    }

private:
    std::filesystem::path m_data;
    std::string m_taken;
};

double seconds_of(std::function<std::size_t()> const& run)
{
    auto const start = std::chrono::steady_clock::now();
    std::size_t const replied = run();
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (replied == 0) {
        std::fprintf(stderr, "no reply was made\n");
        std::exit(1);
    }
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    int const rounds = bench::rounds_arg(argc, argv, 7);
    int const null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_device < 0 || ::dup2(null_device, STDERR_FILENO) < 0)
        return 1;
    ::close(null_device);

    auto const data = std::filesystem::temp_directory_path() / ("bench-busy-answer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data);
    BenchShell shell(data);

    double ratio_largest = 0;
    std::printf("%10s %10s %10s %22s\n", "id MiB", "road ms", "raw ms", "road/raw min/med/max");
    for (std::size_t mib : { 1, 16, 100 }) {
        std::string const id(mib * 1048576, 'a');
        std::string const payload = R"({"id":")" + id + R"(","op":"list_folders","args":{}})";
        auto const road = [&] {
            answer_without_room(shell, payload);
            return shell.release();
        };
        auto const raw = [&] {
            auto const scanned = scan_json_nesting(payload);
            if (!scanned)
                return std::size_t(0);
            std::size_t const id_begin = payload.find(R"("id":")") + 6;
            std::string reply = R"({"error":"busy","id":")";
            reply.reserve(reply.size() + id.size() + 16);
            reply.append(payload, id_begin, id.size()).append(R"(","ok":false})");
            shell.emit("tolvek-local-response", std::move(reply));
            return shell.release();
        };
        std::vector<double> road_times, raw_times, ratios;
        for (int round = 0; round < rounds; ++round) {
            double r = 0;
            double b = 0;
            if (round % 2 == 0) {
                r = seconds_of(road);
                b = seconds_of(raw);
            } else {
                b = seconds_of(raw);
                r = seconds_of(road);
            }
            road_times.push_back(r);
            raw_times.push_back(b);
            ratios.push_back(r / b);
        }
        auto const ratio = spread_of(ratios);
        std::printf("%10zu %10.1f %10.1f %8.2f/%.2f/%.2f\n", mib, spread_of(road_times).median * 1e3,
            spread_of(raw_times).median * 1e3, ratio.min, ratio.median, ratio.max);
        ratio_largest = ratio.median;
    }
    std::filesystem::remove_all(data);
    std::printf("goal road/raw at a 100 MiB id: %.2f (limit 2.50)\n", ratio_largest);
    return 0;
}
