/*
 * Builds HTTP clients from a chainable configuration and turns a request into a response whose
 * body is pulled piece by piece. A configuration, optionally with the desktop's proxy setting, is
 * copied into a client; send() checks the headers, starts an HttpTransfer and drives it until the
 * final headers are in or it has ended. The transfer then moves into the HttpResponse, whose body
 * advances only while a reading call drives it. The reading calls share the transfer's `pending`
 * buffer, and text() joins the pieces and converts them to UTF-8.
 */
#include "downloader/http/http_client.hpp"

#include <fmt/core.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

#include "downloader/http/http_transfer.hpp"
#include "lib/core/text.hpp"

namespace quillet {

namespace {

// How long, in milliseconds, a wait for the response lasts before the
// caller's stop is asked again.
constexpr int kStopLook = 200;

// The authority of an absolute address must carry a host and, after the
// first colon, a port made of digits only, the way a URL parser reads it.
bool authority_usable(std::string_view rest) {
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // Cuts the user info at the last '@', so that a colon in a password is not taken for the port:
    // "user:pw@host:8080/x" leaves "host:8080".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port;
    // An IPv6 address has colons of its own, so the port is looked for only after the closing
    // bracket. A `close` of 1 means "[]", which has no host.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return false;
        if (!after.empty()) port = after.substr(1);
    } else {
        // A colon at 0 means a port without a host. A second colon, outside brackets, ends up in
        // `port` and fails the digit test below.
        auto colon = authority.find(':');
        if (colon == 0 || authority.empty()) return false;
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    // Five characters at most keep std::stoul far from overflow; 70000 passes this test and is
    // turned down by the range test at the end. An empty port, as in "host:", is accepted.
    if (port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return port.empty() || std::stoul(std::string(port)) <= 65535;
}

}  // namespace

std::expected<HttpProxy, std::string> HttpProxy::all(std::string_view address) {
    auto sep = address.find("://");
    if (sep == std::string_view::npos) return std::unexpected(std::string("proxy address has no scheme"));
    const std::string scheme = ascii_lower(address.substr(0, sep));
    static constexpr std::array<std::string_view, 6> known{"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::find(known.begin(), known.end(), scheme) == known.end())
        return std::unexpected(fmt::format("unknown proxy scheme: {}", scheme));
    if (!authority_usable(address.substr(sep + 3))) return std::unexpected(std::string("invalid proxy address"));
    if (!curl_ready()) return std::unexpected(std::string("the HTTP library could not be set up"));
    CURLU* url = curl_url();
    if (!url) return std::unexpected(std::string("out of memory"));
    std::string text(address);
    // The flag lets libcurl's URL parser take the SOCKS schemes, which are not transfer protocols
    // of its own and would otherwise be refused here.
    CURLUcode rc = curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    char* host = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(url, CURLUPART_HOST, &host, 0);
    bool has_host = rc == CURLUE_OK && host && *host;
    // libcurl allocated the host text, so it must be released by curl_free, which also takes the
    // null left by a failed lookup.
    curl_free(host);
    curl_url_cleanup(url);
    if (!has_host) return std::unexpected(fmt::format("invalid proxy address: {}", curl_url_strerror(rc)));
    return HttpProxy(std::move(text));
}

HttpRequest& HttpRequest::json_body(std::string text) {
    body = std::move(text);
    // The name is compared without regard to case, so a caller's own "Content-Type" counts and no
    // second one is sent.
    bool typed = std::any_of(headers.begin(), headers.end(),
                             [](const HttpHeader& h) { return ascii_iequals(h.name, "content-type"); });
    if (!typed) headers.push_back({"content-type", "application/json"});
    return *this;
}

HttpClientConfig& HttpClientConfig::proxy(HttpProxy proxy) {
    m_proxy = std::move(proxy);
    return *this;
}

HttpClientConfig& HttpClientConfig::timeout(std::chrono::milliseconds total) {
    m_total = total;
    return *this;
}

HttpClientConfig& HttpClientConfig::connect_timeout(std::chrono::milliseconds limit) {
    m_connect = limit;
    return *this;
}

HttpClientConfig& HttpClientConfig::stall_limit(std::uint32_t bytes_per_second, std::chrono::seconds period) {
    m_stall = Stall{bytes_per_second, period};
    return *this;
}

HttpClientConfig& HttpClientConfig::body_limit(std::uint64_t limit) {
    m_max_body = limit;
    return *this;
}

HttpClientConfig& HttpClientConfig::address_rule(HttpAddressRule rule) {
    m_rule = std::move(rule);
    return *this;
}

std::expected<HttpClient, std::string> HttpClientConfig::build() const {
    if (!curl_ready()) return std::unexpected(std::string("the HTTP library could not be set up"));
    // The client gets a copy of the configuration, so changing this builder later leaves clients
    // already built as they are.
    return HttpClient(*this);
}

HttpClientConfig http_client_builder() { return http_client_builder(read_desktop_internet_settings); }

HttpClientConfig http_client_builder(const InternetSettings& settings) {
    HttpClientConfig config = HttpClientConfig::defaults();
    // Each check here falls back to the plain default instead of failing: no reader, no settings,
    // a switch other than 1, an absent or blank server, or an address HttpProxy::all turns down.
    if (!settings) return config;
    auto values = settings();
    if (!values) return config;
    if (values->proxy_enable != 1u) return config;
    if (!values->proxy_server) return config;
    std::string server = trim_white_space(*values->proxy_server);
    if (server.empty()) return config;
    std::string address = server.find("://") != std::string::npos ? server : fmt::format("http://{}", server);
    auto proxy = HttpProxy::all(address);
    if (!proxy) return config;
    config.proxy(std::move(*proxy));
    return config;
}

std::expected<HttpClient, std::string> build_caller_client() {
    return build_caller_client(read_desktop_internet_settings);
}

std::expected<HttpClient, std::string> build_caller_client(const InternetSettings& settings) {
    HttpClientConfig config = http_client_builder(settings);
    config.timeout(kHttpCallerTimeout);
    if (auto client = config.build()) return client;
    return HttpClient::default_client();
}

std::expected<HttpClient, std::string> HttpClient::default_client() { return HttpClientConfig::defaults().build(); }

std::expected<HttpResponse, std::string> HttpClient::get(std::string url, std::vector<HttpHeader> headers,
                                                         const HttpStop& stop) const {
    HttpRequest request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    return send(request, stop);
}

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request, const HttpStop& stop) const {
    if (!curl_ready()) return std::unexpected(std::string("the HTTP library could not be set up"));
    // libcurl sends header lines as given: a line break inside one would
    // start a header (or a request) of the sender's choosing, and no other
    // control character (a tab aside, in a value) is allowed in a header.
    for (const auto& header : request.headers) {
        // The cast matters where char is signed: the bytes of UTF-8 text from 0x80 up would be
        // negative there and count as below 0x20.
        auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
        auto bad_in_value = [&](char c) { return control(c) && c != '\t'; };
        // A colon inside the name would move the point where the line splits into name and value.
        if (header.name.empty() || std::any_of(header.name.begin(), header.name.end(), control) ||
            header.name.find(':') != std::string::npos ||
            std::any_of(header.value.begin(), header.value.end(), bad_in_value))
            return std::unexpected(fmt::format("invalid HTTP header value for {}", header.name));
    }
    // On the heap because libcurl keeps pointers to the transfer for its callbacks and its error
    // buffer; the response can then be moved while the transfer stays at one address.
    auto t = std::make_unique<HttpTransfer>();
    if (auto started = t->start(request, m_config); !started) return std::unexpected(started.error());
    // With a stop function each wait lasts at most 200 ms before the question is put again,
    // without one up to a second. Returning from inside the loop destroys the transfer and so ends
    // the request.
    while (!t->final_headers && !t->finished) {
        if (stop && stop()) return std::unexpected(std::string(kHttpStoppedText));
        t->drive(stop ? kStopLook : 1000);
    }
    // A failure that comes after the final headers is not reported here: the caller still gets the
    // response, and the error shows when the body is read.
    if (!t->final_headers && t->finished && t->result != CURLE_OK) return std::unexpected(t->error_text());
    return HttpResponse(std::move(t));
}

HttpResponse::HttpResponse(std::unique_ptr<HttpTransfer> transfer) : m_transfer(std::move(transfer)) {
    long code = 0;
    curl_easy_getinfo(m_transfer->easy, CURLINFO_RESPONSE_CODE, &code);
    // The status parsed from the header lines stands in when libcurl reports none.
    m_status = code > 0 ? static_cast<std::uint16_t>(code) : m_transfer->status;
    // libcurl gives -1 when the length is unknown, which leaves the member at nullopt; a declared
    // length of 0 is kept as 0.
    curl_off_t length = -1;
    if (curl_easy_getinfo(m_transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        m_content_length = static_cast<std::uint64_t>(length);
    m_headers = m_transfer->reply_headers;
}

// The move operations and the destructor are defined here, where HttpTransfer is a complete type;
// the header only declares it, and unique_ptr cannot delete an incomplete one.
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::string HttpResponse::status_text() const { return status_display(m_status); }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : m_headers)
        if (ascii_iequals(h.name, name)) return h.value;
    return std::nullopt;
}

std::expected<bool, std::string> HttpResponse::await_piece() {
    HttpTransfer& t = *m_transfer;
    // A transfer paused on a full piece receives nothing more until it is resumed, so without this
    // the loop below would never end.
    t.resume();
    while (t.pending.empty() && !t.finished) t.drive();
    if (!t.pending.empty()) return true;
    if (t.result != CURLE_OK) return std::unexpected(t.error_text());
    return false;
}

std::expected<std::optional<std::string_view>, std::string> HttpResponse::next_chunk() {
    HttpTransfer& t = *m_transfer;
    // Ends the life of the view given out last time. clear() keeps the memory, and the swap below
    // makes it the next receive buffer, so two buffers take turns and the returned view is
    // untouched while new data arrives.
    t.delivered.clear();
    auto ready = await_piece();
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::optional<std::string_view>();
    std::swap(t.pending, t.delivered);
    return std::optional<std::string_view>(t.delivered);
}

std::expected<std::optional<std::string>, std::string> HttpResponse::take_chunk() {
    auto ready = await_piece();
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::optional<std::string>();
    HttpTransfer& t = *m_transfer;
    // Works from the inside out: the spare buffer is taken and leaves an empty string behind, it
    // becomes the new `pending`, and the old `pending` is handed out. No body bytes are copied.
    std::string piece = std::exchange(t.pending, std::exchange(t.spare, std::string()));
    // Without a buffer given back: the next piece is likely as large, and
    // growing to it step by step would copy it several times.
    if (t.pending.capacity() < piece.size()) t.pending.reserve(std::min(piece.size(), kPieceLimit + kReceiveBuffer));
    return std::optional<std::string>(std::move(piece));
}

void HttpResponse::give_back(std::string&& buffer) {
    HttpTransfer& t = *m_transfer;
    buffer.clear();
    // Only the larger of the two buffers is kept as the spare; a smaller one is not moved from and
    // stays with the caller.
    if (buffer.capacity() > t.spare.capacity()) t.spare = std::move(buffer);
}

std::expected<HttpResponse::Piece, std::string> HttpResponse::take_chunk_within(std::chrono::milliseconds wait) {
    HttpTransfer& t = *m_transfer;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Resuming once is enough, since the loop ends as soon as anything is pending. Without it a
    // paused transfer would use up the whole wait for nothing.
    t.resume();
    for (;;) {
        if (!t.pending.empty() || t.finished) break;
        // The cast drops fractions, so less than a millisecond left counts as none. A `wait` of
        // zero therefore never drives the transfer and only reports what is pending by now.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Piece{Piece::Kind::Waiting, {}};
        t.drive(static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000)));
    }
    // This does not block: the loop was left with a piece pending or the transfer finished, and
    // await_piece returns at once in both cases.
    auto chunk = take_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return Piece{Piece::Kind::End, {}};
    return Piece{Piece::Kind::Data, std::move(**chunk)};
}

std::expected<std::string, std::string> HttpResponse::text() { return text(UINT64_MAX); }

std::expected<std::string, std::string> HttpResponse::text(std::uint64_t limit) {
    std::string bytes;
    for (;;) {
        auto chunk = next_chunk();
        if (!chunk) return std::unexpected(chunk.error());
        if (!*chunk) break;
        // Written as a subtraction because a sum could overflow with the limit of UINT64_MAX.
        // `bytes` never exceeds the limit, so the difference cannot wrap: with a limit of 10 and 6
        // bytes held, a chunk of 5 fails against 4.
        if ((*chunk)->size() > limit - bytes.size())
            return std::unexpected(fmt::format("对方发来的内容超过了 {} 的上限", size_text(limit)));
        bytes.append(**chunk);
    }
    return decode_body_text(bytes, header("content-type").value_or(""));
}

std::string status_display(std::uint16_t code) {
    struct Reason {
        std::uint16_t code;
        std::string_view text;
    };
    // clang-format off
    static constexpr Reason reasons[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"}, {200, "OK"},
        {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"},
        {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"},
        {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
        {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    // clang-format on
    for (const auto& r : reasons)
        if (r.code == code) return fmt::format("{} {}", code, r.text);
    return fmt::format("{}", code);
}

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
    std::string charset;
    // Walks the parameters after the first semicolon: in `text/html; charset="GBK"` the parameter
    // is `charset="GBK"`, the quotes go, and the name ends up as gbk. The first charset found
    // wins.
    for (std::size_t pos = content_type.find(';'); pos != std::string_view::npos;) {
        auto next = content_type.find(';', pos + 1);
        std::string_view param =
            trim_ascii_space(content_type.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1));
        // Must move on before the `continue` below, or a parameter other than charset would be
        // looked at for ever.
        pos = next;
        auto eq = param.find('=');
        if (eq == std::string_view::npos || !ascii_iequals(trim_ascii_space(param.substr(0, eq)), "charset")) continue;
        std::string_view value = trim_ascii_space(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        charset = std::string(value);
        break;
    }
    charset = ascii_lower(charset);
    // Browsers read these labels as the wider encodings; servers rely on that.
    if (charset == "gb2312" || charset == "gb_2312-80" || charset == "x-gbk") charset = "gbk";
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "ascii")
        charset = "windows-1252";
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return to_valid_utf8(bytes);

    UErrorCode status = U_ZERO_ERROR;
    // A first pass without a buffer only measures. ICU reports the overflow error together with
    // the length needed, so that error is the expected outcome; another failure, such as an
    // unknown charset name, falls back to UTF-8.
    int32_t needed =
        ucnv_convert("UTF-8", charset.c_str(), nullptr, 0, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return to_valid_utf8(bytes);
    std::string out(static_cast<std::size_t>(needed), '\0');
    // ICU functions return at once when the status passed in already holds a failure, so the
    // overflow of the first pass has to be cleared.
    status = U_ZERO_ERROR;
    // The buffer fits the text exactly, with no room for a closing zero; ICU answers that with a
    // warning, which is not a failure.
    ucnv_convert("UTF-8", charset.c_str(), out.data(), needed, bytes.data(), static_cast<int32_t>(bytes.size()),
                 &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return to_valid_utf8(bytes);
    return out;
}

}  // namespace quillet
