#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "downloader/http/http_client.hpp"

namespace quillet {

// Larger reads than libcurl's 16 KiB default keep the per-chunk work of the
// callers (a blocking write and an event) small against the data moved.
inline constexpr std::size_t kReceiveBuffer = 256 * 1024;
// One piece handed to the caller holds less than 2 MiB: this much, and the
// read that filled it. A caller that writes each piece before reading on
// then keeps the socket's buffers and its own writes overlapping, hands few
// pieces to its file thread, and memory stays bounded.
inline constexpr std::size_t kPieceLimit = 2 * 1024 * 1024 - kReceiveBuffer;

// Whether libcurl's global set-up succeeded (done once, on first use).
bool curl_ready();

// "1 GiB", "16 MiB", or the number of bytes.
std::string size_text(std::uint64_t bytes);

// One request in flight on a multi handle of its own, driven by the thread
// that reads the response. Redirects are followed here, hop by hop, rather
// than by libcurl: each hop's method, body and headers are then ours to
// choose, credentials go only where the first request went and each hop's address
// passes the client's rule before anything is sent there.
struct HttpTransfer {
    HttpTransfer() = default;
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;
    ~HttpTransfer();

    // Sets the handles up and starts the first hop; a failure is the reason
    // the request was not sent.
    std::expected<void, std::string> start(const HttpRequest& request, const HttpClientConfig& config);
    // One round of work: moves data, then waits up to `wait_ms` when none came.
    void drive(int wait_ms = 1000);
    // Lets libcurl read on once the paused piece has been taken.
    void resume();
    std::string error_text() const;

    CURL* easy = nullptr;
    CURLM* multi = nullptr;

    // The status and headers of the response being received; reset at each
    // status line, so they end up those of the final response.
    std::uint16_t status = 0;
    std::vector<HttpHeader> reply_headers;
    bool final_headers = false;

    std::string pending;    // received, not yet handed out
    std::string delivered;  // the piece the caller is looking at
    std::string spare;      // a buffer the caller gave back, for the next piece
    bool paused = false;    // pending is full; libcurl reads on once it is taken
    bool finished = false;
    CURLcode result = CURLE_OK;

private:
    std::expected<void, std::string> start_hop();
    void follow();
    void fail(CURLcode code, std::string text);

    static size_t on_header(char* data, size_t size, size_t count, void* self_ptr);
    static size_t on_body(char* data, size_t size, size_t count, void* self_ptr);
    // False (and the reason kept) when `length` more bytes would pass the
    // body's bound; returning less than it was given then stops libcurl.
    bool refuse_beyond_bound(std::uint64_t length);

    // The request as the current hop sends it.
    std::string m_method;
    std::string m_url;
    std::vector<HttpHeader> m_headers;
    std::optional<std::string> m_body;
    curl_slist* m_header_list = nullptr;
    // The first hop's address and the current one's (none when libcurl's
    // parser could not read the request's address: libcurl then fails it).
    std::optional<HttpAddress> m_first;
    std::optional<HttpAddress> m_here;
    HttpAddressRule m_rule;
    int m_redirects = 0;
    std::optional<std::chrono::milliseconds> m_total;
    std::chrono::steady_clock::time_point m_deadline;
    std::array<char, CURL_ERROR_SIZE> m_error{};

    // The current hop's response asks for another hop; its body is thrown away.
    std::optional<std::string> m_location;
    bool m_redirecting = false;
    std::uint64_t m_discarded = 0;

    // The bound on the body, when the client sets one: its Content-Length,
    // else the client's limit. `m_refusal` is why the transfer was stopped.
    std::optional<std::uint64_t> m_max_body;
    std::optional<std::uint64_t> m_body_bound;
    bool m_declared_length = false;
    std::uint64_t m_received = 0;
    std::string m_refusal;
};

}  // namespace quillet
