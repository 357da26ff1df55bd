#include "bridge_core/shell_log.h"

#include "support/private_folder.h"
#include "support/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvek {

namespace {

// One write call for the whole line so that concurrent lines never interleave; a short or failed
// write is not retried (a retry could split the line).
void write_once(int fd, std::string const& bytes)
{
    ssize_t written;
    do {
        written = ::write(fd, bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
}

} // namespace

std::string log_field(std::string_view text)
{
    return log_field(text, text.size());
}

std::string log_field(std::string_view head, std::size_t size)
{
    if (size <= LOG_FIELD_BYTES)
        return std::string(head.substr(0, size));
    std::size_t cut = std::min(LOG_FIELD_BYTES, head.size());
    while (cut > 0 && cut < head.size() && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80)
        --cut;
    std::string field(head.substr(0, cut));
    field.append("... (").append(std::to_string(size)).append(" bytes)");
    return field;
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point time)
{
    auto const since = time.time_since_epoch();
    if (since.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void shell_log_at(ShellHandle& shell, std::string_view message, std::chrono::system_clock::time_point now)
{
    try {
        std::string line(message);
        line.push_back('\n');
        write_once(STDERR_FILENO, line);

        auto const folder = shell.app_data_dir();
        if (!folder)
            return;
        if (!make_owner_only_folder(*folder))
            return;

        auto const file = *folder / "shell.log";
        struct stat info {};
        if (::stat(file.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > SHELL_LOG_MAX_BYTES)
            ::unlink(file.c_str());

        // Only a regular file is appended to: a FIFO or a device at this name cannot hold the
        // caller (start-up runs on the main thread) nor take the line.
        auto const opened = open_regular_file(file, O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (!opened)
            return;
        std::string entry = std::to_string(unix_millis(now));
        entry.push_back(' ');
        entry += line;
        write_once(opened->get(), entry);
    } catch (...) {
        // The log never fails towards its caller (out of memory, a shell that throws).
    }
}

void shell_log(ShellHandle& shell, std::string_view message)
{
    shell_log_at(shell, message, std::chrono::system_clock::now());
}

} // namespace tolvek
