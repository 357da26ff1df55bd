#pragma once

// Real parts for updater tests: an HTTP server on 127.0.0.1 (port chosen by the system), minisign
// keys and signatures made with the minisign tool, hand-made ustar archives (so that hostile
// entries can be written exactly) compressed by gzip, and small app bundles on disk.
// Header-only so that the platform and main test binaries can both use it.

#include "platform/updater.h"
#include "support/base64.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolvek::testing::updater {

namespace fs = std::filesystem;

inline void run_command(std::string const& command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("command failed: " + command);

}

inline std::string shell_quoted(fs::path const& path)
{
    std::string out = "'";
    for (char c : path.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// One answer of the server. The body is sent `repeat` times over (a stream far longer than any
// client keeps); a Content-Length among the headers replaces the true one, and an empty one sends
// none (the body then ends with the connection).
struct Route {
    int status { 200 };
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t repeat { 1 };
    enum class Pace {
        at_once,
        stall_after_body, // after the body, nothing more until the client hangs up
        trickle,          // the body one byte at a time, `trickle_every` apart
    } pace { Pace::at_once };
    int trickle_every_ms { 0 };
};

struct SeenRequest {
    std::string path;
    std::string accept;
    std::string user_agent;
};

class UpdateServer {
public:
    UpdateServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || ::listen(m_listener, 16) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 || ::pipe(m_stop) != 0)
            throw std::runtime_error("cannot start the test server");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~UpdateServer()
    {
        char byte = 0;
        (void)!::write(m_stop[1], &byte, 1);
        m_thread.join();
        ::close(m_listener);
        ::close(m_stop[0]);
        ::close(m_stop[1]);
    }
    UpdateServer(UpdateServer const&) = delete;
    UpdateServer& operator=(UpdateServer const&) = delete;

    void route(std::string const& path, Route answer)
    {
        std::lock_guard lock(m_lock);
        m_routes[path] = std::move(answer);
    }
    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    std::vector<SeenRequest> requests() const
    {
        std::lock_guard lock(m_lock);
        return m_seen;
    }
    // Body bytes handed to the network so far, over all answers.
    std::uint64_t body_bytes_sent() const { return m_body_bytes_sent; }

private:
    void serve()
    {
        for (;;) {
            pollfd fds[2] = { { m_listener, POLLIN, 0 }, { m_stop[0], POLLIN, 0 } };
            if (::poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents)
                return;
            int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                answer(client);
                ::close(client);
            }
        }
    }

    static std::string header_value(std::string const& head, std::string const& name)
    {
        std::string lower = head;
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = lower.find("\r\n" + name + ":");
        if (at == std::string::npos)
            return {};
        at += name.size() + 3;
        auto end = head.find("\r\n", at);
        std::string value = head.substr(at, end - at);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        return value;
    }

    void answer(int client)
    {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(client, buffer, sizeof(buffer));
            if (n <= 0)
                return;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        auto first_blank = head.find(' ');
        auto second_blank = head.find(' ', first_blank + 1);
        std::string path = head.substr(first_blank + 1, second_blank - first_blank - 1);
        Route route { 404, "not here", {} };
        {
            std::lock_guard lock(m_lock);
            m_seen.push_back({ path, header_value(head, "accept"), header_value(head, "user-agent") });
            if (auto it = m_routes.find(path); it != m_routes.end())
                route = it->second;
        }
        std::string reply = "HTTP/1.1 " + std::to_string(route.status) + " Answer\r\nConnection: close\r\n";
        bool has_length = false;
        for (auto const& [name, value] : route.headers) {
            has_length = has_length || name == "Content-Length";
            if (!value.empty())
                reply += name + ": " + value + "\r\n";
        }
        if (route.status != 204 && !has_length)
            reply += "Content-Length: " + std::to_string(route.body.size() * route.repeat) + "\r\n";
        reply += "\r\n";
        if (!send_all(client, reply))
            return;
        for (std::size_t i = 0; route.status != 204 && i < route.repeat; ++i) {
            if (route.pace == Route::Pace::trickle) {
                for (char byte : route.body) {
                    if (!send_all(client, std::string(1, byte)))
                        return;
                    ++m_body_bytes_sent;
                    if (!quiet_for(client, route.trickle_every_ms))
                        return;
                }
                continue;
            }
            if (!send_all(client, route.body))
                return;
            m_body_bytes_sent += route.body.size();
        }
        if (route.pace == Route::Pace::stall_after_body)
            quiet_for(client, -1);
    }

    // Waits `ms` (-1: for ever) unless the client hangs up or the server stops first; whether the
    // whole wait passed.
    bool quiet_for(int client, int ms)
    {
        pollfd fds[2] = { { client, POLLIN, 0 }, { m_stop[0], POLLIN, 0 } };
        while (::poll(fds, 2, ms) < 0) { }
        return fds[0].revents == 0 && fds[1].revents == 0;
    }

    static bool send_all(int client, std::string const& bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    int m_listener { -1 };
    int m_stop[2] { -1, -1 };
    std::uint16_t m_port { 0 };
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::map<std::string, Route> m_routes;
    std::vector<SeenRequest> m_seen;
    std::atomic<std::uint64_t> m_body_bytes_sent { 0 };
};

// A password-less minisign key pair in a folder of its own.
class MinisignKey {
public:
    MinisignKey()
    {
        run_command("minisign -G -W -p " + shell_quoted(m_dir / "key.pub") + " -s " + shell_quoted(m_dir / "key.sec")
            + " >/dev/null 2>&1");
    }
    // What the configuration holds: base64 of the public-key file.
    std::string public_key_base64() const { return base64_encode(read_whole_file(m_dir / "key.pub")); }

    // Base64 of a signature file over `data`; prehashed unless `legacy`.
    std::string sign_base64(std::string const& data, bool legacy = false,
        std::string const& trusted_comment = "timestamp:1 file:package.tar.gz") const
    {
        auto file = m_dir.write("data.bin", data);
        run_command("minisign -S -q " + std::string(legacy ? "-l " : "") + "-s " + shell_quoted(m_dir / "key.sec") + " -m "
            + shell_quoted(file) + " -x " + shell_quoted(m_dir / "data.sig") + " -t " + shell_quoted(trusted_comment)
            + " </dev/null >/dev/null 2>&1");
        return base64_encode(read_whole_file(m_dir / "data.sig"));
    }

    // Base64 of a release signature: the trusted comment names `version` (leading "v" removed)
    // the way the release tool writes it.
    std::string sign_release_base64(std::string const& data, std::string version, bool legacy = false) const
    {
        while (!version.empty() && version.front() == 'v')
            version.erase(0, 1);
        return sign_base64(data, legacy, "timestamp:1\tfile:package.tar.gz\tversion:" + version);
    }

private:
    TempDir m_dir;
};

// One member of a hand-made ustar archive.
struct TarMember {
    TarMember(std::string name_, char type_ = '0', std::string data_ = {}, std::string link_ = {}, unsigned mode_ = 0644)
        : name(std::move(name_))
        , type(type_)
        , data(std::move(data_))
        , link(std::move(link_))
        , mode(mode_)
    {
    }
    std::string name;
    char type; // '0' file, '5' folder, '2' symbolic link, '1' hard link, '6' FIFO
    std::string data;
    std::string link;
    unsigned mode;
};

inline std::string ustar(std::vector<TarMember> const& members)
{
    std::string out;
    auto put = [](char* field, std::size_t width, std::string const& text) {
        std::memcpy(field, text.data(), std::min(width, text.size()));
    };
    auto octal = [&](char* field, std::size_t width, unsigned long long value) {
        char text[32];
        std::snprintf(text, sizeof(text), "%0*llo", static_cast<int>(width - 1), value);
        put(field, width - 1, text);
    };
    for (auto const& member : members) {
        char header[512] = {};
        put(header, 100, member.name);
        octal(header + 100, 8, member.mode);
        octal(header + 108, 8, 0);
        octal(header + 116, 8, 0);
        octal(header + 124, 12, member.type == '0' ? member.data.size() : 0);
        octal(header + 136, 12, 0);
        std::memset(header + 148, ' ', 8);
        header[156] = member.type;
        put(header + 157, 100, member.link);
        std::memcpy(header + 257, "ustar\0" "00", 8);
        unsigned sum = 0;
        for (unsigned char c : header)
            sum += c;
        std::snprintf(header + 148, 8, "%06o", sum);
        out.append(header, 512);
        if (member.type == '0') {
            out += member.data;
            out.append((512 - member.data.size() % 512) % 512, '\0');
        }
    }
    out.append(1024, '\0');
    return out;
}

inline std::string gzip(std::string const& bytes)
{
    TempDir dir;
    auto plain = dir.write("archive.tar", bytes);
    run_command("gzip -n -c " + shell_quoted(plain) + " > " + shell_quoted(dir / "archive.tar.gz"));
    return read_whole_file(dir / "archive.tar.gz");
}

inline std::string const k_program = "tolvek-desktop";

// The members of a good package: one folder `top` holding bin/<program> and lib/.
inline std::vector<TarMember> bundle_members(std::string const& top, std::string const& program_text)
{
    return {
        { top + "/", '5', "", "", 0755 },
        { top + "/bin/", '5', "", "", 0755 },
        { top + "/bin/" + k_program, '0', program_text, "", 0755 },
        { top + "/lib/tolvek-desktop/resource.txt", '0', "resource of " + program_text, "", 0644 },
    };
}

inline std::string good_package(std::string const& program_text = "new program")
{
    return gzip(ustar(bundle_members("Tolvek", program_text)));
}

// An installed bundle <root>/<name> whose program holds `program_text`; returns the program path.
inline fs::path make_bundle(fs::path const& root, std::string const& name = "Tolvek",
    std::string const& program_text = "old program")
{
    fs::create_directories(root / name / "bin");
    fs::create_directories(root / name / "lib" / "tolvek-desktop");
    auto program = root / name / "bin" / k_program;
    {
        std::FILE* file = std::fopen(program.c_str(), "wb");
        std::fputs(program_text.c_str(), file);
        std::fclose(file);
    }
    fs::permissions(program, fs::perms(0755));
    std::FILE* resource = std::fopen((root / name / "lib" / "tolvek-desktop" / "resource.txt").c_str(), "wb");
    std::fputs("old resource", resource);
    std::fclose(resource);
    return program;
}

// A plain-http fetcher: only tests may speak http.
inline std::shared_ptr<UpdateFetcher> http_fetcher()
{
    return std::make_shared<CurlUpdateFetcher>("tolvek-test", "http");
}

inline std::vector<std::string> listing(fs::path const& folder)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace tolvek::testing::updater
