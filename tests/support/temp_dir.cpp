/*
 * Gives tests a private folder under the system temporary folder, removed with everything in it by
 * the destructor, and scoped changes of environment variables that restore the old value, or its
 * absence, when they end; TemporaryFolderAt uses one to point TMPDIR elsewhere.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace tolvek::testing {

TempDir::TempDir()
{
    auto pattern = (std::filesystem::temp_directory_path() / "tolvek-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the string's own buffer holds the made folder's
    // name afterwards.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    // Canonical so that tests comparing resolved paths are not fooled by a linked /tmp.
    m_path = std::filesystem::canonical(pattern);
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Folders made read-only by a test would stop the removal.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Links are skipped so that the permissions of whatever they point to, possibly outside
        // the folder, stay as they were.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    // Every step takes an error code, so the destructor never throws; what cannot be removed is
    // left behind.
    std::filesystem::remove_all(m_path, ec);
}

std::filesystem::path TempDir::write(std::string const& relative, std::string const& content) const
{
    auto target = m_path / relative;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("could not write " + target.string());
    return target;
}

std::string read_whole_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

ScopedEnvVar::ScopedEnvVar(std::string name, std::optional<std::string> const& value)
    : m_name(std::move(name))
{
    // The old value is copied before setenv, which may replace the string getenv returned.
    if (char const* old = std::getenv(m_name.c_str()))
        m_saved = old;
    if (value)
        ::setenv(m_name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

ScopedEnvVar::~ScopedEnvVar()
{
    if (m_saved)
        ::setenv(m_name.c_str(), m_saved->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

TemporaryFolderAt::TemporaryFolderAt(std::filesystem::path const& folder)
    : m_variable("TMPDIR", folder.string())
{
}

} // namespace tolvek::testing
