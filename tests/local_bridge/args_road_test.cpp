// Every operation answers the same whether its args were built whole or are read member by member
// from the request text, as the road hands them over: for every member any operation reads, over
// values of every JSON type and the edges its readers care about, with the text written as a page
// may write it (keys escaped, a decoy before each member, white space), and the worker's body
// written alike.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app_driver/app_operations.h"
#include "app_driver/osascript_stand_in.h"
#include "bridge_core/prompts.h"
#include "local_bridge/capture_ops.h"
#include "local_bridge/dispatcher.h"
#include "local_worker/worker_shared.h"
#include "road_fixture.h"

using nlohmann::json;
using namespace tolvek;
using namespace tolvek::testing;

namespace {

// One window of Notes and one display.
struct StandInCapture final : ScreenCapture {
    std::expected<std::vector<CaptureDisplay>, std::string> list_displays() override
    {
        return std::vector<CaptureDisplay> { CaptureDisplay { 1, true, 7 } };
    }
    std::expected<std::vector<CaptureWindow>, std::string> list_windows() override
    {
        return std::vector<CaptureWindow> { CaptureWindow { 5, 4, 3, false, "Notes", "Inbox" } };
    }
    std::expected<RgbaImage, std::string> capture_display(std::uint32_t) override { return picture(); }
    std::expected<RgbaImage, std::string> capture_window(std::uint32_t) override { return picture(); }
    bool preflight_access() override { return true; }
    void request_access() override { }

    static RgbaImage picture() { return RgbaImage { 4, 3, std::vector<std::uint8_t>(4 * 3 * 4, 0x80) }; }
};

// `value` as JSON text that reads as it, though no library writes it so: every key's first byte
// escaped, each member after a decoy of its name (the last counts), white space between all.
std::string written_otherwise(json const& value)
{
    auto const key = [](std::string const& name) {
        if (name.empty() || static_cast<unsigned char>(name[0]) >= 0x80)
            return json(name).dump();
        std::string const rest = json(name.substr(1)).dump();
        return fmt::format("\"\\u{:04x}{}", static_cast<int>(name[0]), rest.substr(1));
    };
    if (value.is_object()) {
        std::string text = "{ ";
        for (auto const& [name, member] : value.items()) {
            text += fmt::format("{} : [\"decoy\"] ,\n{}\t:{}", json(name).dump(), key(name), written_otherwise(member));
            text += " , ";
        }
        if (!value.empty())
            text.resize(text.size() - 3);
        return text + " }";
    }
    if (value.is_array()) {
        std::string text = "[ ";
        for (auto const& element : value)
            text += written_otherwise(element) + " , ";
        if (!value.empty())
            text.resize(text.size() - 3);
        return text + " ]";
    }
    return value.dump();
}

// A bridge with the apps grant and one granted folder, and the product's operations with the
// capture and the app driver replaced by stand-ins. The worker is registered, browser ready and
// down: a POST writes its body, then finds the worker not running.
struct Side {
    RoadFixture road;
    StandInCapture capture;
    OperationTable table = operation_table();

    std::filesystem::path granted;

    explicit Side(std::filesystem::path const& folder)
        : granted(folder)
    {
        road.shell->set_default_dialog_answer(true);
        auto worker = std::make_shared<SupervisorShared>("secret", 9);
        worker->status.with([](WorkerStatus& status) {
            status.browser_ready = true;
            return 0;
        });
        road.shell->manage(std::make_shared<ManagedSupervisor>(ManagedSupervisor { std::nullopt, worker }));
        auto const clock = [] { return std::chrono::steady_clock::time_point {}; };
        table["list_capture_targets"] = [this, clock](ShellRef const& shell, SharedBridge& bridge, Args const& args) {
            return list_capture_targets_using(*shell, bridge, args, capture, clock);
        };
        table["capture_target"] = [this, clock](ShellRef const& shell, SharedBridge& bridge, Args const& args) {
            return capture_target_using(*shell, bridge, args, capture, clock);
        };
        table["capture_screen"] = [this, clock](ShellRef const& shell, SharedBridge& bridge, Args const& args) {
            return capture_screen_using(*shell, bridge, args, capture, clock);
        };
    }

    // The answer as text, the device id left out; an internal fault as "fault". Every run starts
    // with the folder and the apps granted, whatever the run before forgot.
    std::string run(OsascriptRunner const& runner, Request const& request)
    {
        if (roots_snapshot(*road.bridge).empty())
            add_root(*road.bridge, granted);
        if (!apps_allowed(*road.bridge))
            allow_apps(*road.bridge);
        try {
            auto result = dispatch_request(table, AppFamilyTools { &runner, &capture }, road.shell_ref(), *road.bridge, request);
            if (result && result->is_object()) {
                result->erase("deviceId");
                result->erase("folders"); // with the time each was granted
            }
            return result ? result->dump() : "error: " + result.error();
        } catch (...) {
            return "fault";
        }
    }
};

} // namespace

TEST(ArgsRoad, EveryOperationAnswersAlikeOnWholeArgsAndOnMembersReadFromTheText)
{
    TempDir granted;
    granted.write("a.txt", "alpha");
    std::string const file = (granted / "a.txt").string();
    std::string const folder = granted.path().string();

    // Values that let each operation get past the member before, so that later reads are reached.
    json const passing = {
        { "path", file }, { "folder", folder }, { "name", "b.txt" }, { "contentB64", "QQ==" },
        { "capability", "camera" }, { "subject", "Notes" }, { "title", "t" }, { "words", "w" },
        { "kind", "window" }, { "id", 5 }, { "mode", "off" }, { "url", "https://example.org/" },
        { "method", "POST" }, { "body", { { "a", 1 } } }, { "app", "Notes" }, { "text", "hi" }, { "keys", "cmd+s" },
        { "withFrame", true },
    };
    json const values = json::array({ nullptr, true, 5, -1, 1.5, 4294967301ULL, "", " Notes ", folder, "QQ=", " POST ",
        json::array({ "File", 1, " Export ", "" }), json::object({ { "a", "b" } }),
        json::object({ { "b", json::array({ 1e300, -0.0, "\u00e9\"\n", json::object({ { "", nullptr }, { "\xC3\xA9", 18446744073709551615ULL } }) }) },
            { "a", json::object() } }) });

    std::vector<std::string> ops;
    for (auto const& [name, operation] : operation_table())
        ops.push_back(name);
    for (auto const name : app_operation_names())
        ops.emplace_back(name);

    // The stand-in tool answers where the window picture is at stake; elsewhere an app operation
    // that passes its checks fails alike on both sides at starting a tool that is not there, which
    // is far quicker.
    OsascriptStandIn osascript;
    auto const stand_in = osascript.runner();
    OsascriptRunner const absent(granted / "no-such-tool");
    OsascriptRunner const* runner = &stand_in;
    Side whole(granted.path());
    Side road(granted.path());
    auto compare = [&](std::string const& op, json const& args) {
        // As the road reads it: the request text scanned, args handed over unbuilt.
        std::string const payload = fmt::format(R"({{"id":"r","op":{},"args":{}}})", json(op).dump(), written_otherwise(args));
        auto reading = read_payload(payload);
        ASSERT_TRUE(reading && reading->request && reading->args) << payload;
        Request from_text = std::move(*reading->request);
        from_text.args = payload_args(payload, *reading->args);

        // The body as the worker would get it, which no answer shows.
        EXPECT_EQ(from_text.args.compact_json("body"), Args(args).compact_json("body")) << args.dump();
        auto const built = whole.run(*runner, Request { "r", op, Args(args) });
        EXPECT_EQ(road.run(*runner, from_text), built) << op << " " << args.dump();
    };
    for (auto const& op : ops) {
        SCOPED_TRACE(op);
        json passing_op = passing;
        if (op == "worker_request")
            passing_op["path"] = "/run/a/step";
        runner = &stand_in;
        compare(op, passing_op);
        compare(op, json());
        compare(op, json::array({ passing_op }));
        for (auto const& [name, good] : passing_op.items()) {
            runner = name == "withFrame" ? &stand_in : &absent;
            json args = passing_op;
            args.erase(name);
            compare(op, args);
            for (auto const& value : values) {
                args[name] = value;
                compare(op, args);
            }
        }
    }
}
