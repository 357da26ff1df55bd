/*
 * Gives each test its own temporary folder holding a copy of the fixture script named osascript,
 * executable by its owner. Tests write the script's orders as files (answer, signal, sleep,
 * linger) before calling runner(), and read what it left behind afterwards. The files persist
 * between runs, so an order stays in force until it is overwritten.
 */
#pragma once

// A stand-in osascript in a temporary folder of its own: the test writes its orders, runs the
// runner against it and reads back what it was given (see tests/fixtures/osascript-stand-in.sh).

#include <filesystem>
#include <string>
#include <vector>

#include "app_driver/osascript_runner.h"
#include "support/temp_dir.h"

namespace tolvek::testing {

class OsascriptStandIn {
public:
    OsascriptStandIn()
    {
        auto const tool = m_dir / "osascript";
        std::filesystem::copy_file(std::filesystem::path(TOLVEK_FIXTURES_DIR) / "osascript-stand-in.sh", tool);
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    }

    OsascriptRunner runner() const { return OsascriptRunner(m_dir / "osascript"); }

    void answer(std::string const& out, std::string const& err = "", int status = 0) const
    {
        m_dir.write("stdout", out);
        m_dir.write("stderr", err);
        m_dir.write("status", std::to_string(status));
    }
    void end_with_signal(std::string const& name) const { m_dir.write("signal", name); }
    void sleep_first(std::string const& seconds) const { m_dir.write("sleep", seconds); }
    void linger_after_closing_output(std::string const& seconds) const { m_dir.write("linger", seconds); }

    bool ran() const { return std::filesystem::exists(m_dir / "runs"); }
    std::string runs() const { return ran() ? read_whole_file(m_dir / "runs") : ""; }
    std::vector<std::string> arguments() const
    {
        std::vector<std::string> out;
        std::string const all = read_whole_file(m_dir / "args");
        std::size_t start = 0;
        // The args file holds each argument followed by a NUL, so splitting on NUL keeps arguments
        // that contain line feeds whole; any text after the last NUL is dropped.
        for (std::size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
            out.push_back(all.substr(start, end - start));
        return out;
    }
    std::string record(std::string const& name) const { return read_whole_file(m_dir / name); }

private:
    TempDir m_dir;
};

} // namespace tolvek::testing
