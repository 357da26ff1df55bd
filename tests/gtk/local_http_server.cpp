/*
 * Serves canned HTTP/1.0 responses from one background thread. The constructor binds a
 * system-chosen port on the given address, then starts serve. serve takes one connection at a
 * time, reads up to the end of the request head and records the path. It answers from the page
 * map, otherwise the redirect map, otherwise 404. Pages, redirects and recorded paths are shared
 * with the test thread under m_lock. The destructor sets m_stop and shuts the socket down so the
 * blocked accept returns, then joins the thread before closing the descriptor.
 */
#include "local_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tolvek::testing {

LocalHttpServer::LocalHttpServer(std::string host)
    : m_host(std::move(host))
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, m_host.c_str(), &address.sin_addr);
    // The zeroed address leaves port zero, so the system picks one; a failed socket, bind or
    // listen throws before any thread is started.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_fd, 32) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    // getsockname reads back the port the system actually bound, which url and url_for_host then
    // put into every address.
    socklen_t len = sizeof address;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &len);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

LocalHttpServer::~LocalHttpServer()
{
    // m_stop is set before the shutdown so that the accept failing afterwards is read as a stop
    // instead of being retried.
    m_stop = true;
    ::shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    ::close(m_fd);
}

void LocalHttpServer::page(std::string const& path, std::string const& body)
{
    std::lock_guard lock(m_lock);
    m_pages[path] = body;
}

void LocalHttpServer::redirect(std::string const& path, std::string const& location)
{
    std::lock_guard lock(m_lock);
    m_redirects[path] = location;
}

std::string LocalHttpServer::url(std::string const& path) const
{
    return url_for_host(m_host, path);
}

std::string LocalHttpServer::url_for_host(std::string const& host, std::string const& path) const
{
    return "http://" + host + ":" + std::to_string(m_port) + path;
}

std::vector<std::string> LocalHttpServer::requests() const
{
    std::lock_guard lock(m_lock);
    return m_requests;
}

bool LocalHttpServer::was_requested(std::string const& path) const
{
    for (auto const& request : requests()) {
        if (request == path)
            return true;
    }
    return false;
}

void LocalHttpServer::serve()
{
    while (!m_stop) {
        int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (m_stop)
                return;
            continue;
        }
        std::string head;
        char buffer[4096];
        // Reads until the blank line that ends the head; two seconds of silence, end of stream or
        // a read error stop early with what arrived, and any request body is never read.
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd p { client, POLLIN, 0 };
            if (::poll(&p, 1, 2000) <= 0)
                break;
            ssize_t got = ::read(client, buffer, sizeof buffer);
            if (got <= 0)
                break;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        // Takes the target between the first two spaces: "GET /a?x=1 HTTP/1.0" gives "/a?x=1". A
        // head without two spaces gives an empty path, which is still recorded.
        auto first_space = head.find(' ');
        auto second_space = first_space == std::string::npos ? first_space : head.find(' ', first_space + 1);
        std::string path = second_space == std::string::npos ? "" : head.substr(first_space + 1, second_space - first_space - 1);
        std::string body;
        std::string status = "404 Not Found";
        std::string location;
        {
            std::lock_guard lock(m_lock);
            m_requests.push_back(path);
            // The query is cut only for lookup, so "/a?x=1" is recorded whole but served as "/a";
            // a path present in both maps gets the page.
            auto const bare = path.substr(0, path.find('?'));
            if (auto it = m_pages.find(bare); it != m_pages.end()) {
                body = it->second;
                status = "200 OK";
            } else if (auto to = m_redirects.find(bare); to != m_redirects.end()) {
                location = "Location: " + to->second + "\r\n";
                status = "302 Found";
            }
        }
        // Content-Length together with Connection: close and the close right after send means each
        // connection carries exactly one response.
        std::string response = "HTTP/1.0 " + status + "\r\n" + location
            + "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
        ::close(client);
    }
}

} // namespace tolvek::testing
