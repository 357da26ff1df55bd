#pragma once

// A real temporary folder, removed with everything in it when the test ends.

#include <filesystem>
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

} // namespace tolvek::testing
