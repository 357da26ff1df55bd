// The request scan over a payload of numbers against the same length of empty arrays: 35 MB of
// "1e+301," (what JSON.stringify writes for 1e301; each such number lies beyond where a plain
// digit count proves it finite) and of "[],". The floor is the empty arrays, which the scan passes
// with no number to read. Both are timed as the overflow path reads a request (read_payload, with
// the numbers under `args`) and as the bare scan (scan_json). Prints the medians and their ratio.
//
//   bench_json_scan [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "local_bridge/request.h"
#include "support/json_outline.h"

using namespace tolvek;

namespace {

constexpr std::size_t k_bytes = 35 * 1000 * 1000;

// {"id":"b","op":"list_folders","args":[<item>,<item>,...]} of about k_bytes.
std::string request_of(std::string_view item)
{
    std::string text = R"({"id":"b","op":"list_folders","args":[)";
    text.reserve(k_bytes + item.size() + 8);
    while (text.size() < k_bytes) {
        text.append(item);
        text.push_back(',');
    }
    text.back() = ']';
    text.push_back('}');
    return text;
}

double seconds_of(std::function<bool()> const& run)
{
    auto const start = std::chrono::steady_clock::now();
    if (!run()) {
        std::fprintf(stderr, "the scan refused the text\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 9;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    std::string const numbers = request_of("1e+301");
    std::string const arrays = request_of("[]");
    std::string_view const numbers_args = std::string_view(numbers).substr(numbers.find('['), numbers.size() - numbers.find('[') - 1);
    std::string_view const arrays_args = std::string_view(arrays).substr(arrays.find('['), arrays.size() - arrays.find('[') - 1);

    std::vector<double> road_numbers, road_arrays, scan_numbers, scan_arrays;
    for (int round = 0; round < rounds; ++round) {
        road_numbers.push_back(seconds_of([&] { return read_payload(numbers).has_value(); }));
        road_arrays.push_back(seconds_of([&] { return read_payload(arrays).has_value(); }));
        scan_numbers.push_back(seconds_of([&] { return scan_json(numbers_args, 1000).has_value(); }));
        scan_arrays.push_back(seconds_of([&] { return scan_json(arrays_args, 1000).has_value(); }));
    }
    double const rn = median(road_numbers), ra = median(road_arrays);
    double const sn = median(scan_numbers), sa = median(scan_arrays);
    std::printf("read_payload, %zu bytes: numbers %.3f s, empty arrays %.3f s\n", numbers.size(), rn, ra);
    std::printf("scan_json, %zu bytes: numbers %.3f s, empty arrays %.3f s\n", numbers_args.size(), sn, sa);
    std::printf("goal numbers/empty-arrays (read_payload): %.2f (limit 2.00)\n", rn / ra);
    std::printf("goal numbers/empty-arrays (scan_json): %.2f (limit 2.00)\n", sn / sa);
    return 0;
}
