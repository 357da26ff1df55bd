#pragma once

// A tiny HTTP/1.0 server on 127.0.0.1 (port chosen by the system) for the web-view tests: fixed
// pages and redirects by path, every request path recorded. One thread; connections are served one at a time.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvek::testing {

class LocalHttpServer {
public:
    // Listens on `host` (a loopback address), port chosen by the system.
    explicit LocalHttpServer(std::string host = "127.0.0.1");
    ~LocalHttpServer();

    // Serves `body` as text/html at `path` (before any request for it).
    void page(std::string const& path, std::string const& body);
    // Answers `path` with a temporary redirect to `location`.
    void redirect(std::string const& path, std::string const& location);
    std::uint16_t port() const { return m_port; }
    std::string url(std::string const& path) const; // on its own host
    std::string url_for_host(std::string const& host, std::string const& path) const;
    std::vector<std::string> requests() const;
    bool was_requested(std::string const& path) const;

private:
    void serve();

    std::string m_host;
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop { false };
    mutable std::mutex m_lock;
    std::map<std::string, std::string> m_pages;
    std::map<std::string, std::string> m_redirects;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

} // namespace tolvek::testing
