#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/http/internet_settings.hpp"

namespace quillet {

// The user agent of the program's own file requests (tools and videos).
inline constexpr std::string_view kFileUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Harbex/1.0";

// The one time-out each caller sets on its client.
inline constexpr std::chrono::seconds kHttpCallerTimeout{15};

// A proxy used for every URL scheme.
class HttpProxy {
public:
    // Fails on an address the client cannot use: an unknown scheme (http,
    // https, socks4, socks4a, socks5 and socks5h are known), no host, or a
    // port that is not a number.
    static std::expected<HttpProxy, std::string> all(std::string_view address);
    const std::string& address() const { return m_address; }

private:
    explicit HttpProxy(std::string address) : m_address(std::move(address)) {}
    std::string m_address;
};

// An absolute address as libcurl's URL parser reads it.
struct HttpAddress {
    std::string url;         // the whole address as the parser writes it back
    std::string scheme;      // lower case
    std::string host;        // lower case; an IPv6 address in brackets
    std::uint16_t port = 0;  // the scheme's default one when none is written
};

// Reads an address the way libcurl reads a request's: a missing scheme is
// guessed from the host, unknown schemes are kept.
std::expected<HttpAddress, std::string> parse_http_address(std::string_view address);

// Whether a request may go to an address; the failure is the text of the
// refusal.
using HttpAddressRule = std::function<std::expected<void, std::string>(const HttpAddress&)>;

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent in this order after the client's own "host" (and "accept: */*"
    // when none of these names it).
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;

    // Sets the body to the JSON text and adds "content-type: application/json"
    // unless a content type is already set.
    HttpRequest& json_body(std::string text);
};

class HttpResponse;
class HttpClient;

// The configuration from which a client is built. The default one follows
// at most 10 redirects as browsers do (after 301 and 302 a POST, after 303
// any request but HEAD, becomes a GET without its body; 307 and 308 repeat
// the request; cookie and authorization headers go only to the scheme, host
// and port of the first request), speaks HTTP/1.1, sends no user agent, has no time-out
// and, with no proxy added, lets libcurl discover one from the proxy
// environment variables. Adding a proxy switches that discovery off: every
// request then goes through it, with no bypass list.
class HttpClientConfig {
public:
    static HttpClientConfig defaults() { return HttpClientConfig(); }

    HttpClientConfig& proxy(HttpProxy proxy);
    HttpClientConfig& timeout(std::chrono::milliseconds total);
    HttpClientConfig& connect_timeout(std::chrono::milliseconds limit);
    // A transfer that receives fewer than `bytes_per_second` over `period`
    // fails with the HTTP library's own text.
    HttpClientConfig& stall_limit(std::uint32_t bytes_per_second, std::chrono::seconds period);
    // Bounds what a server can make us receive: a body longer than its
    // Content-Length, or longer than `limit` when it declares none, fails.
    HttpClientConfig& body_limit(std::uint64_t limit);
    // Holds the request's address and the address of every redirect to the
    // rule, before anything is sent there; a refusal fails the request.
    HttpClientConfig& address_rule(HttpAddressRule rule);

    const std::optional<HttpProxy>& explicit_proxy() const { return m_proxy; }
    std::optional<std::chrono::milliseconds> total_timeout() const { return m_total; }
    std::optional<std::chrono::milliseconds> connect_limit() const { return m_connect; }
    struct Stall {
        std::uint32_t bytes_per_second;
        std::chrono::seconds period;
    };
    std::optional<Stall> stall() const { return m_stall; }
    std::optional<std::uint64_t> max_body() const { return m_max_body; }
    const HttpAddressRule& rule() const { return m_rule; }

    // Fails only when the HTTP library cannot be set up.
    std::expected<HttpClient, std::string> build() const;

private:
    std::optional<HttpProxy> m_proxy;
    std::optional<std::chrono::milliseconds> m_total;
    std::optional<std::chrono::milliseconds> m_connect;
    std::optional<Stall> m_stall;
    std::optional<std::uint64_t> m_max_body;
    HttpAddressRule m_rule;
};

// The default configuration plus, when the current user's proxy setting is
// switched on, that proxy for all schemes. Never fails; reads the setting
// anew on every call.
HttpClientConfig http_client_builder();
HttpClientConfig http_client_builder(const InternetSettings& settings);

// The client of a request that must end within 15 seconds in all (the
// service requests and the checksum lists): the builder with that deadline,
// from connecting to the last body byte, and the default client when
// building fails. Fails only when even the default client cannot be built.
// The file downloads set their own limits on the builder instead.
std::expected<HttpClient, std::string> build_caller_client();
std::expected<HttpClient, std::string> build_caller_client(const InternetSettings& settings);

// Asked about five times a second while a request waits for its response;
// true gives the request up.
using HttpStop = std::function<bool()>;

// The failure of a request given up by its `HttpStop`.
inline constexpr std::string_view kHttpStoppedText = "等待对方回应时已停止";

class HttpClient {
public:
    // A client of the default configuration alone.
    static std::expected<HttpClient, std::string> default_client();

    // Sends the request and waits for the status and headers of the final
    // response (after redirects). A failure is the HTTP library's error text,
    // or kHttpStoppedText when `stop` said so first.
    std::expected<HttpResponse, std::string> send(const HttpRequest& request, const HttpStop& stop = {}) const;
    std::expected<HttpResponse, std::string> get(std::string url, std::vector<HttpHeader> headers = {},
                                                 const HttpStop& stop = {}) const;

    const HttpClientConfig& config() const { return m_config; }

private:
    friend class HttpClientConfig;
    explicit HttpClient(HttpClientConfig config) : m_config(std::move(config)) {}
    HttpClientConfig m_config;
};

struct HttpTransfer;

// A response whose body is read as it arrives. Dropping it stops the
// transfer; a caller can therefore stop between any two chunks.
class HttpResponse {
public:
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    std::uint16_t status() const { return m_status; }
    // The number, a space and the standard reason phrase ("404 Not Found").
    std::string status_text() const;
    bool success() const { return m_status >= 200 && m_status <= 299; }
    // The declared body length; nullopt when the response gives none.
    std::optional<std::uint64_t> content_length() const { return m_content_length; }
    // The first header of that name (any case) of the final response.
    std::optional<std::string> header(std::string_view name) const;

    // The next piece of the body as it arrived; nullopt at its end. The view
    // stays valid until the next call. A failure (including the total
    // time-out passing) is the HTTP library's error text; pieces that arrived
    // before it are delivered first.
    std::expected<std::optional<std::string_view>, std::string> next_chunk();
    // The same, handing the piece over to the caller.
    std::expected<std::optional<std::string>, std::string> take_chunk();
    // Takes back the buffer of a piece handed over, once the caller is done
    // with it: a later piece is received into the same memory, so that a
    // chunk loop that gives each buffer back allocates nothing per chunk.
    void give_back(std::string&& buffer);

    // What waiting a while for the body gave.
    struct Piece {
        enum class Kind { Data, End, Waiting };
        Kind kind = Kind::Waiting;
        std::string data;  // the piece, for Data
    };
    // Like `take_chunk`, but waits at most `wait`: Waiting when nothing came
    // in that time, so that the caller can look at a flag and ask again.
    std::expected<Piece, std::string> take_chunk_within(std::chrono::milliseconds wait);

    // The rest of the body, decoded by the charset of its content type
    // (UTF-8 when none is named or the name is unknown).
    std::expected<std::string, std::string> text();
    // The same, failing when the body holds more than `limit` bytes.
    std::expected<std::string, std::string> text(std::uint64_t limit);

private:
    friend class HttpClient;
    explicit HttpResponse(std::unique_ptr<HttpTransfer> transfer);
    // Drives the transfer until a piece is pending (true) or the body ended.
    std::expected<bool, std::string> await_piece();

    std::unique_ptr<HttpTransfer> m_transfer;
    std::uint16_t m_status = 0;
    std::optional<std::uint64_t> m_content_length;
    std::vector<HttpHeader> m_headers;
};

// "404 Not Found"; an unregistered code alone as its number.
std::string status_display(std::uint16_t code);

// Decodes a body by the charset named in a Content-Type value. Invalid
// sequences become U+FFFD.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

}  // namespace quillet
