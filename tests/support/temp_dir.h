#pragma once

// A real temporary folder, removed with everything in it when the test ends.

#include <filesystem>
#include <optional>
#include <string>

namespace tolvek::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::string const& name) const { return m_path / name; }

    // Writes a file (making its parent folders) and returns its path.
    std::filesystem::path write(std::string const& relative, std::string const& content) const;

private:
    std::filesystem::path m_path;
};

std::string read_whole_file(std::filesystem::path const& path);

// Sets (or, with none, unsets) an environment variable while it lives, then puts the old value
// back. Only while no other thread of the test reads the environment.
class ScopedEnvVar {
public:
    ScopedEnvVar(std::string name, std::optional<std::string> const& value);
    ~ScopedEnvVar();
    ScopedEnvVar(ScopedEnvVar const&) = delete;
    ScopedEnvVar& operator=(ScopedEnvVar const&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_saved;
};

// Points the system's temporary folder (TMPDIR) at `folder` while it lives.
class TemporaryFolderAt {
public:
    explicit TemporaryFolderAt(std::filesystem::path const& folder);

private:
    ScopedEnvVar m_variable;
};

} // namespace tolvek::testing
