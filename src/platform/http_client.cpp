/*
 * Sends one blocking request per call through a libcurl handle that each client owns, and turns
 * response bytes into UTF-8 text. send resets the handle, points the header and body callbacks at
 * a per-call Transfer, and reads the final status once the transfer ends. decode_body_text takes
 * the charset from a Content-Type value and decodes through iconv, or repairs the bytes as UTF-8
 * when no usable charset is named.
 */
#include "platform/http_client.h"

#include "support/text.h"

#include <cerrno>
#include <iconv.h>
#include <mutex>
#include <optional>

#include <curl/curl.h>

namespace tolvek {

namespace {

// The library's global setup must run before the first handle is made; call_once runs it once even
// when clients are created on several threads at the same time.
void global_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared by both callbacks during one send; head_status is the code of the head being read, and
// head_received turns true at the blank line that ends a head of 200 or above.
struct Transfer {
    HttpResponse response;
    long head_status { 0 };
    bool head_received { false };
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new head begins (after a 1xx interim answer too).
        transfer.head_status = 0;
        auto blank = line.find(' ');
        // Reads the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404, a
        // non-digit counts as 0, and a line too short leaves 0.
        if (blank != std::string_view::npos && line.size() >= blank + 4) {
            long code = 0;
            for (char c : line.substr(blank + 1, 3))
                code = code * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
            transfer.head_status = code;
        }
        // A Content-Type from an interim head must not remain on the final response.
        transfer.response.content_type.clear();
    } else if (line == "\r\n" || line == "\n") {
        // A 1xx head also ends in a blank line, so only a final head counts as received.
        if (transfer.head_status >= 200)
            transfer.head_received = true;
    } else {
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string name = ascii_lower(line.substr(0, colon));
            if (name == "content-type") {
                auto value = line.substr(colon + 1);
                // Leading blanks and the trailing blanks and line end are cut; a repeated
                // Content-Type replaces the earlier one.
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                    value.remove_prefix(1);
                while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
                    value.remove_suffix(1);
                transfer.response.content_type = std::string(value);
            }
        }
    }
    // Returning fewer bytes than were handed over would make libcurl abort the transfer.
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.response.body.append(data, size * count);
    return size * count;
}

// The charset parameter of a content type, lower-cased, quotes removed; "" when none.
std::string charset_of(std::string const& content_type)
{
    // For "text/html; Charset = \"ISO-8859-1\"" the search finds "charset" after a blank, skips
    // blanks to '=', and returns iso-8859-1 from inside the quotes; in "xcharset=a" the match does
    // not start a parameter, so the search goes on past it and returns "".
    std::string lower = ascii_lower(content_type);
    std::size_t pos = 0;
    while ((pos = lower.find("charset", pos)) != std::string::npos) {
        std::size_t after = pos + 7;
        bool at_param_start = pos == 0 || lower[pos - 1] == ';' || lower[pos - 1] == ' ' || lower[pos - 1] == '\t';
        while (after < lower.size() && (lower[after] == ' ' || lower[after] == '\t'))
            ++after;
        if (at_param_start && after < lower.size() && lower[after] == '=') {
            ++after;
            while (after < lower.size() && (lower[after] == ' ' || lower[after] == '\t'))
                ++after;
            std::string value;
            if (after < lower.size() && lower[after] == '"') {
                auto end = lower.find('"', after + 1);
                value = lower.substr(after + 1, end == std::string::npos ? std::string::npos : end - after - 1);
            } else {
                auto end = lower.find_first_of("; \t", after);
                value = lower.substr(after, end == std::string::npos ? std::string::npos : end - after);
            }
            return value;
        }
        pos = after;
    }
    return {};
}

// Decodes with iconv, one U+FFFD for each byte that does not decode; none when the charset is
// unknown to iconv.
std::optional<std::string> iconv_decode(std::string const& body, std::string const& charset)
{
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::string out;
    out.reserve(body.size() * 2);
    char* in = const_cast<char*>(body.data());
    std::size_t in_left = body.size();
    char buffer[4096];
    // Once all input is taken, one more call with null input lets a stateful charset write its
    // closing bytes; the loop ends after that call succeeds.
    bool flushing = false;
    for (;;) {
        char* out_ptr = buffer;
        std::size_t out_left = sizeof buffer;
        std::size_t rc = flushing ? iconv(cd, nullptr, nullptr, &out_ptr, &out_left)
                                  : iconv(cd, &in, &in_left, &out_ptr, &out_left);
        out.append(buffer, static_cast<std::size_t>(out_ptr - buffer));
        if (rc != static_cast<std::size_t>(-1)) {
            if (flushing)
                break;
            flushing = true;
            continue;
        }
        // E2BIG only means the buffer filled; it has just been emptied into out, so the call
        // resumes where it stopped.
        if (errno == E2BIG)
            continue;
        // An invalid or cut-off sequence: replace one byte and go on.
        append_utf8(out, REPLACEMENT_CHARACTER);
        if (in_left == 0)
            break;
        ++in;
        --in_left;
        if (in_left == 0)
            flushing = true;
    }
    iconv_close(cd);
    return out;
}

} // namespace

std::string decode_body_text(std::string const& body, std::string const& content_type)
{
    // For "text/plain; charset=windows-1252" the body goes through iconv; with no charset, with
    // utf-8 or utf8, or when iconv does not know the name, invalid UTF-8 is repaired instead.
    std::string charset = charset_of(content_type);
    if (charset.empty() || charset == "utf-8" || charset == "utf8")
        return to_valid_utf8(body);
    if (auto decoded = iconv_decode(body, charset))
        return *decoded;
    return to_valid_utf8(body);
}

struct HttpClient::Impl {
    CURL* handle { nullptr };
    std::chrono::milliseconds timeout {};
    ~Impl()
    {
        if (handle)
            curl_easy_cleanup(handle);
    }
};

std::expected<HttpClient, std::string> HttpClient::create(std::chrono::milliseconds timeout)
{
    global_init_once();
    HttpClient client;
    client.m_impl = std::make_unique<Impl>();
    client.m_impl->handle = curl_easy_init();
    if (!client.m_impl->handle)
        return std::unexpected(std::string("the HTTP library could not make a handle"));
    client.m_impl->timeout = timeout;
    return client;
}

HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpResponse, HttpError> HttpClient::send(std::string const& method, std::string const& url,
    std::vector<std::pair<std::string, std::string>> const& headers, std::string const* body)
{
    CURL* curl = m_impl->handle;
    // Reset clears every option of the previous send, so each call starts from the library
    // defaults while cached connections stay in the handle.
    curl_easy_reset(curl);
    Transfer transfer;
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_slist* header_list = nullptr;
    for (auto const& [name, value] : headers)
        header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    // No "Expect: 100-continue" round trip for larger bodies.
    header_list = curl_slist_append(header_list, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // libcurl then raises no signals, which a multi-threaded program needs for timeouts.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy string turns proxies off, environment variables included.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_impl->timeout.count()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr);

    if (body) {
        // The size is given explicitly, so a body holding NUL bytes is sent whole; libcurl reads
        // the bytes in place, which works because perform returns before send does.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        // POSTFIELDS makes the request a POST; another verb such as PUT replaces only the method
        // name.
        if (method != "POST")
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode rc = curl_easy_perform(curl);
    // The handle keeps these pointers until they are set again or it is cleaned up; the buffer and
    // the list die with this call, so the handle must let go of them first.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(header_list);
    if (rc != CURLE_OK) {
        std::string message = curl_easy_strerror(rc);
        // The error buffer's detail, when the library wrote one, replaces the generic text for the
        // code.
        if (error_buffer[0] != '\0')
            message = error_buffer;
        return std::unexpected(HttpError { transfer.head_received, std::move(message) });
    }
    long status = 0;
    // The library reports the last response's code, so an interim 1xx code never appears here.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    return std::move(transfer.response);
}

} // namespace tolvek
