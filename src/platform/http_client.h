#pragma once

// A small blocking HTTP client over libcurl, made for one call at a time. Each HttpClient owns its
// own handle, so no connection is shared between clients; a client may be used from any one
// thread at a time. Redirects are not followed and no proxy is used (the callers speak to known
// addresses); the whole response body is kept in memory.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvek {

struct HttpResponse {
    long status { 0 };
    std::string content_type; // the Content-Type header's value, "" when absent
    std::string body;         // raw bytes
};

struct HttpError {
    // Whether the response head had arrived complete before the failure (so the failure lies in
    // reading the body).
    bool head_received { false };
    std::string message;
};

class HttpClient {
public:
    // A client whose every request ends after `timeout`, connecting included. The error is the
    // library's text.
    static std::expected<HttpClient, std::string> create(std::chrono::milliseconds timeout);

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    std::expected<HttpResponse, HttpError> send(std::string const& method, std::string const& url,
        std::vector<std::pair<std::string, std::string>> const& headers, std::string const* body);

private:
    HttpClient() = default;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The body decoded to UTF-8 by the charset the content type names (UTF-8 when it names none);
// bytes that do not decode become U+FFFD.
std::string decode_body_text(std::string const& body, std::string const& content_type);

} // namespace tolvek
