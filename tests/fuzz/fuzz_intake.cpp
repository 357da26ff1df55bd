// Feeds arbitrary payloads to the request intake, one per line of the input, with the product's
// own dispatcher and threads behind a fake shell whose prompts answer at once. "$ROOT" in a
// payload stands for a granted folder. Checks after every input: each readable request was
// answered exactly once, every request was counted out within the time limit, and nothing
// outside the granted folder and the app data folder changed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_core/bridge_state.h"
#include "local_bridge/intake.h"
#include "support/json_reply.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tolvek;
using namespace tolvek::testing;

namespace {

constexpr std::size_t MAX_PAYLOADS = 16;
constexpr auto HANG_LIMIT = std::chrono::seconds(20);

struct World {
    TempDir root;
    fs::path data = root / "data";
    fs::path granted = root / "granted";
    fs::path outside = root / "outside";
    std::map<fs::path, std::string> outside_files;

    World()
    {
        fs::create_directories(data);
        outside_files[root.write("outside/secret.txt", "do not touch")] = "do not touch";
        outside_files[root.write("outside/.env", "KEY=1")] = "KEY=1";
        reset_granted();
    }

    void reset_granted()
    {
        std::error_code error;
        fs::remove_all(granted, error);
        root.write("granted/a.txt", "alpha");
        root.write("granted/sub/b.md", "# beta");
        root.write("granted/.hidden/c.txt", "gamma");
        root.write("granted/~$lock.docx", "lock");
        fs::create_directory_symlink(outside, granted / "escape");
        fs::create_symlink(outside / "secret.txt", granted / "secret-link");
    }

    static void fail(char const* what, fs::path const& path)
    {
        std::fprintf(stderr, "fuzz_intake: %s: %s\n", what, path.c_str());
        std::abort();
    }

    static std::string content(fs::path const& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Everything outside the granted folder must be as it was, apart from the bridge's own files.
    void check_untouched() const
    {
        for (auto const& entry : fs::directory_iterator(root.path())) {
            auto const& path = entry.path();
            if (path != data && path != granted && path != outside)
                fail("unexpected entry", path);
        }
        for (auto const& entry : fs::directory_iterator(data)) {
            auto name = entry.path().filename().string();
            if (name != "shell.log" && name != "local-bridge.json" && name != "local-bridge.json.tmp" && name != "local-worker")
                fail("unexpected file in the data folder", entry.path());
        }
        std::size_t count = 0;
        for (auto const& entry : fs::recursive_directory_iterator(outside)) {
            ++count;
            auto it = outside_files.find(entry.path());
            if (it == outside_files.end() || entry.is_symlink() || content(entry.path()) != it->second)
                fail("outside file changed", entry.path());
        }
        if (count != outside_files.size())
            fail("outside file missing", outside);
        if (fs::read_symlink(granted / "escape") != outside)
            fail("link replaced", granted / "escape");
    }
};

World& world()
{
    static World* instance = new World();
    return *instance;
}

// How many arrays and objects are open at the deepest point of the value (a scalar is 0).
std::size_t nesting_of(nlohmann::json const& value)
{
    std::size_t deepest = 0;
    std::vector<std::pair<nlohmann::json const*, std::size_t>> pending { { &value, 1 } };
    while (!pending.empty()) {
        auto [item, level] = pending.back();
        pending.pop_back();
        if (!item->is_structured())
            continue;
        deepest = std::max(deepest, level);
        for (auto const& child : *item)
            pending.emplace_back(&child, level + 1);
    }
    return deepest;
}

// The text with each surrogate that is not half of a pair replaced by `by` inside strings: a \\u
// escape of one, or one written raw (ED A0..BF 80..BF; two such are two lone ones).
std::string lone_surrogates_made(std::string const& text, std::string_view by)
{
    auto unit_at = [&](std::size_t at) -> long {
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
            return -1;
        char* end = nullptr;
        std::string const digits = text.substr(at + 2, 4);
        long const unit = std::strtol(digits.c_str(), &end, 16);
        return end == digits.c_str() + 4 ? unit : -1;
    };
    std::string out;
    bool in_string = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        char const c = text[at];
        auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
        if (in_string && byte(at) == 0xED && at + 2 < text.size() && byte(at + 1) >= 0xA0 && byte(at + 1) <= 0xBF
            && byte(at + 2) >= 0x80 && byte(at + 2) <= 0xBF) {
            out.append(by);
            at += 2;
            continue;
        }
        if (!in_string || c != '\\') {
            in_string = c == '"' ? !in_string : in_string;
            out.push_back(c);
            continue;
        }
        long const unit = unit_at(at);
        long const next = unit >= 0xD800 && unit <= 0xDBFF ? unit_at(at + 6) : -1;
        if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            out.append(text, at, 12);
            at += 11;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out.append(by);
            at += 5;
        } else {
            out.append(text, at, 2);
            ++at;
        }
    }
    return out;
}

// The id of the reply the intake owes a payload: every request it can read is answered, and so is
// an object with a non-empty text id whose op is unusable or that nests deeper than the intake reads.
// So is such an object that would be JSON but for lone surrogates (escaped or raw), unless its id
// holds one.
// None when nothing is owed, which includes text that starts with a byte order mark
// and text holding a NUL byte (not JSON, though nlohmann would skip the mark, and stop reading at
// the NUL).
std::optional<std::string> reply_owed(std::string const& payload)
{
    if (payload.starts_with("\xEF\xBB\xBF") || payload.find('\0') != std::string::npos)
        return std::nullopt;
    auto value = nlohmann::json::parse(payload, nullptr, false);
    if (value.is_discarded()) {
        // Not JSON but for lone surrogates, escaped or raw: not understood, answered to an
        // object's non-empty text id that holds none. Made two different characters, they change
        // the id read exactly when it holds one.
        auto first = nlohmann::json::parse(lone_surrogates_made(payload, "\\ue000"), nullptr, false);
        auto second = nlohmann::json::parse(lone_surrogates_made(payload, "\\ue001"), nullptr, false);
        if (first.is_discarded() || second.is_discarded() || !first.is_object())
            return std::nullopt;
        auto id = first.find("id");
        if (id == first.end() || !id->is_string() || id->get_ref<std::string const&>().empty() || second["id"] != *id)
            return std::nullopt;
        return id->get<std::string>();
    }
    if (nesting_of(value) > MAX_PAYLOAD_NESTING) {
        // Not understood; answered only to an object's non-empty text id.
        auto id = value.is_object() ? value.find("id") : value.end();
        if (!value.is_object() || id == value.end() || !id->is_string() || id->get_ref<std::string const&>().empty())
            return std::nullopt;
        return id->get<std::string>();
    }
    if (value.is_object()) {
        auto id = value.find("id");
        if (id == value.end() || !id->is_string())
            return std::nullopt;
        auto op = value.find("op");
        if (id->get_ref<std::string const&>().empty() && (op == value.end() || !op->is_string()))
            return std::nullopt;
        return id->get<std::string>();
    }
    if (value.is_array() && value.size() >= 2 && value.size() <= 3 && value[0].is_string() && value[1].is_string())
        return value[0].get<std::string>();
    return std::nullopt;
}

// A reply must be one compact object, members in byte order: {data|error, id, ok}.
std::string checked_reply_id(std::string const& payload)
{
    auto reply = nlohmann::json::parse(payload, nullptr, false);
    bool well_formed = reply.is_object() && reply.size() == 3 && reply.contains("id") && reply["id"].is_string()
        && reply.contains("ok") && reply["ok"].is_boolean()
        && (reply["ok"] == true ? reply.contains("data") : (reply.contains("error") && reply["error"].is_string()))
        && to_compact_json(reply) == payload;
    if (!well_formed) {
        std::fprintf(stderr, "fuzz_intake: malformed reply: %s\n", payload.c_str());
        std::abort();
    }
    return reply["id"].get<std::string>();
}

std::vector<std::string> payloads_of(std::string_view input, std::string const& granted)
{
    std::vector<std::string> payloads;
    while (payloads.size() < MAX_PAYLOADS) {
        auto end = input.find('\n');
        std::string payload(input.substr(0, end));
        for (std::size_t at = 0; (at = payload.find("$ROOT", at)) != std::string::npos; at += granted.size())
            payload.replace(at, 5, granted);
        payloads.push_back(std::move(payload));
        if (end == std::string_view::npos)
            break;
        input.remove_prefix(end + 1);
    }
    return payloads;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto& w = world();
    // A fresh shell per input keeps the recorded events small; the bridge lives on, as in the app.
    auto shell = std::make_shared<FakeShell>();
    shell->set_app_data_dir(w.data);
    shell->set_default_dialog_answer(size % 2 == 0);
    static SharedBridgeRef const bridge = load_bridge_state(*shell);
    if (roots_snapshot(*bridge).empty())
        add_root(*bridge, w.granted);

    std::mutex replies_lock;
    std::multiset<std::string> replied;
    shell->set_emit_hook([&](FakeShell::Emitted const& emitted) {
        if (emitted.event != LOCAL_RESPONSE_EVENT)
            return;
        auto id = checked_reply_id(emitted.payload);
        std::lock_guard hold(replies_lock);
        replied.insert(std::move(id));
    });
    start_local_bridge(shell, bridge);

    std::multiset<std::string> owed;
    for (auto const& payload : payloads_of(std::string_view(reinterpret_cast<char const*>(data), size), w.granted.string())) {
        if (auto id = reply_owed(payload))
            owed.insert(std::move(*id));
        shell->deliver(std::string(LOCAL_REQUEST_EVENT), payload);
    }

    // Replies are emitted before their request is counted out, so once the count is back to 0
    // every reply is in.
    auto deadline = std::chrono::steady_clock::now() + HANG_LIMIT;
    while (bridge->in_flight.load() != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "fuzz_intake: requests still counted in after the time limit\n");
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    shell->set_emit_hook({});
    {
        std::lock_guard hold(replies_lock);
        if (replied != owed) {
            std::fprintf(stderr, "fuzz_intake: %zu replies for %zu readable requests, or to the wrong ids\n",
                replied.size(), owed.size());
            std::abort();
        }
    }

    w.check_untouched();
    w.reset_granted();
    return 0;
}
