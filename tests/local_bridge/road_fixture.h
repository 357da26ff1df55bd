#pragma once

// A fake shell with a real app data folder and a bridge loaded from it, plus readers for what the
// request road left behind: the replies it emitted and the lines of shell.log.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_shell.h"
#include "bridge_core/bridge_state.h"
#include "local_bridge/request.h"
#include "support/temp_dir.h"

namespace tolvek::testing {

struct RoadFixture {
    TempDir dir;
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
    SharedBridgeRef bridge;

    RoadFixture()
    {
        shell->set_app_data_dir(dir.path());
        bridge = load_bridge_state(*shell);
    }

    ShellRef shell_ref() const { return shell; }

    // The messages of shell.log, without their time stamps.
    std::vector<std::string> log_messages() const
    {
        std::vector<std::string> messages;
        std::error_code error;
        if (!std::filesystem::exists(dir / "shell.log", error))
            return messages;
        std::istringstream lines(read_whole_file(dir / "shell.log"));
        for (std::string line; std::getline(lines, line);) {
            auto blank = line.find(' ');
            messages.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
        }
        return messages;
    }

    // Payloads emitted on the reply event, as text.
    std::vector<std::string> reply_texts() const
    {
        std::vector<std::string> texts;
        for (auto const& emitted : shell->emitted()) {
            if (emitted.event == LOCAL_RESPONSE_EVENT)
                texts.push_back(emitted.payload);
        }
        return texts;
    }

    std::vector<nlohmann::json> replies() const
    {
        std::vector<nlohmann::json> parsed;
        for (auto const& text : reply_texts())
            parsed.push_back(nlohmann::json::parse(text));
        return parsed;
    }
};

} // namespace tolvek::testing
