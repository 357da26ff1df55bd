// The script of app_menu (menu_script) from menu paths of 4,000 to 128,000 names of 24 bytes
// (about 0.1 to 3 MB of names) against the floor: copying the names' bytes once into one buffer.
// Each count is timed over enough repetitions to make some 4 million names, so that the time per
// name can be compared across counts. Prints, per count, the time per name of both sides and
// their ratio, min/median/max over the rounds (the sides alternate round by round). Goals: the time
// per name at 128,000 names at most 1.5 times that at 4,000 (linear time), and road/raw at most 10
// (the script holds every name but the item twice, plus some 30 bytes of words per name).
//
//   bench_menu_script [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_driver/app_operations.h"
#include "bench_rounds.h"

using namespace tolvek;
using bench::spread_of;

namespace {

constexpr std::size_t k_smallest = 4000;
constexpr std::size_t k_largest = 128000;
constexpr std::size_t k_names_per_measure = 4'000'000;

std::vector<std::string> names_of(std::size_t count)
{
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        names.push_back(fmt::format("Menu name number {:07}", i));
    return names;
}

// Nanoseconds per name of `build`, repeated over k_names_per_measure names.
double ns_per_name(std::size_t count, std::function<std::size_t()> const& build)
{
    std::size_t const repeats = std::max<std::size_t>(1, k_names_per_measure / count);
    std::size_t sink = 0;
    auto const start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < repeats; ++i)
        sink += build();
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (sink == 0) {
        std::fprintf(stderr, "nothing was built\n");
        std::exit(1);
    }
    return seconds * 1e9 / static_cast<double>(repeats * count);
}

} // namespace

int main(int argc, char** argv)
{
    int const rounds = bench::rounds_arg(argc, argv, 7);

    double road_smallest = 0;
    double road_largest = 0;
    double ratio_largest = 0;
    std::printf("%8s %12s %12s %22s\n", "names", "road ns/name", "raw ns/name", "road/raw min/med/max");
    for (std::size_t count = k_smallest; count <= k_largest; count *= 2) {
        auto const names = names_of(count);
        auto const road = [&] { return menu_script("Keynote", names).size(); };
        auto const raw = [&] {
            std::size_t total = 0;
            for (auto const& name : names)
                total += name.size();
            std::string copy;
            copy.reserve(total);
            for (auto const& name : names)
                copy.append(name);
            return copy.size();
        };
        std::vector<double> road_times, raw_times, ratios;
        for (int round = 0; round < rounds; ++round) {
            double r = 0;
            double b = 0;
            if (round % 2 == 0) {
                r = ns_per_name(count, road);
                b = ns_per_name(count, raw);
            } else {
                b = ns_per_name(count, raw);
                r = ns_per_name(count, road);
            }
            road_times.push_back(r);
            raw_times.push_back(b);
            ratios.push_back(r / b);
        }
        auto const road_spread = spread_of(road_times);
        auto const raw_spread = spread_of(raw_times);
        auto const ratio = spread_of(ratios);
        std::printf("%8zu %12.1f %12.1f %8.2f/%.2f/%.2f\n", count, road_spread.median, raw_spread.median, ratio.min,
            ratio.median, ratio.max);
        if (count == k_smallest)
            road_smallest = road_spread.median;
        road_largest = road_spread.median;
        ratio_largest = ratio.median;
    }
    // Linear time keeps the time per name flat as the names grow 32-fold.
    std::printf("goal road time per name, %zu names / %zu names: %.2f (limit 1.50)\n", k_largest, k_smallest,
        road_largest / road_smallest);
    std::printf("goal road/raw at %zu names: %.2f (limit 10.00)\n", k_largest, ratio_largest);
    return 0;
}
