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

// Points the system's temporary folder (TMPDIR) at `folder` while it lives.
class TemporaryFolderAt {
public:
    explicit TemporaryFolderAt(std::filesystem::path const& folder);
    ~TemporaryFolderAt();
    TemporaryFolderAt(TemporaryFolderAt const&) = delete;
    TemporaryFolderAt& operator=(TemporaryFolderAt const&) = delete;

private:
    std::optional<std::string> m_saved;
};

} // namespace tolvek::testing
