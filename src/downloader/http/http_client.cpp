#include "downloader/http/http_client.hpp"

#include <curl/curl.h>
#include <fmt/core.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <mutex>
#include <utility>

#include "lib/core/text.hpp"

namespace quillet {

namespace {

// Larger reads than libcurl's 16 KiB default keep the per-chunk work of the
// callers (a blocking write and an event) small against the data moved.
constexpr std::size_t kReceiveBuffer = 256 * 1024;
constexpr long kMaxRedirects = 10;
// One piece handed to the caller holds at most about this much: a caller
// that writes each piece before reading on then keeps the socket's buffers
// and its own writes overlapping, and memory stays bounded.
constexpr std::size_t kPieceLimit = 1024 * 1024;

// "1 GiB", "16 MiB", or the number of bytes.
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
    if (bytes >= gib && bytes % gib == 0) return fmt::format("{} GiB", bytes / gib);
    if (bytes >= mib && bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
    return fmt::format("{} B", bytes);
}

bool curl_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

// The authority of an absolute address must carry a host and, after the
// first colon, a port made of digits only, the way a URL parser reads it.
bool authority_usable(std::string_view rest) {
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return false;
        if (!after.empty()) port = after.substr(1);
    } else {
        auto colon = authority.find(':');
        if (colon == 0 || authority.empty()) return false;
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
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
    CURLUcode rc = curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    char* host = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(url, CURLUPART_HOST, &host, 0);
    bool has_host = rc == CURLUE_OK && host && *host;
    curl_free(host);
    curl_url_cleanup(url);
    if (!has_host) return std::unexpected(fmt::format("invalid proxy address: {}", curl_url_strerror(rc)));
    return HttpProxy(std::move(text));
}

HttpRequest& HttpRequest::json_body(std::string text) {
    body = std::move(text);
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

std::expected<HttpClient, std::string> HttpClientConfig::build() const {
    if (!curl_ready()) return std::unexpected(std::string("the HTTP library could not be set up"));
    return HttpClient(*this);
}

HttpClientConfig http_client_builder() { return http_client_builder(read_desktop_internet_settings); }

HttpClientConfig http_client_builder(const InternetSettings& settings) {
    HttpClientConfig config = HttpClientConfig::defaults();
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

// One request in flight on a multi handle of its own, driven by the thread
// that reads the response.
struct HttpTransfer {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* header_list = nullptr;
    std::string body;
    std::array<char, CURL_ERROR_SIZE> error{};

    // Headers of the response being received; reset at each status line, so
    // they end up those of the final response.
    std::uint16_t status = 0;
    std::vector<HttpHeader> headers;
    bool location_seen = false;
    bool final_headers = false;

    std::string pending;    // received, not yet handed out
    std::string delivered;  // the piece the caller is looking at
    bool paused = false;    // pending is full; libcurl holds the rest
    bool finished = false;
    CURLcode result = CURLE_OK;

    // The bound on the body, when the client sets one: its Content-Length,
    // else the client's limit. `refusal` is why the transfer was stopped.
    std::optional<std::uint64_t> max_body;
    std::optional<std::uint64_t> body_bound;
    std::uint64_t received = 0;
    std::string refusal;

    ~HttpTransfer() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (header_list) curl_slist_free_all(header_list);
    }

    std::string error_text() const {
        if (!refusal.empty()) return refusal;
        if (error[0] != '\0') return std::string(error.data());
        return curl_easy_strerror(result);
    }

    // One round of work: moves data, then waits up to `wait` when none came.
    void drive(int wait_ms = 1000) {
        bool had_headers = final_headers;
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            finished = true;
            result = CURLE_RECV_ERROR;
            return;
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                finished = true;
                result = msg->data.result;
            }
        }
        if (finished || !pending.empty() || final_headers != had_headers) return;
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }

    static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<HttpTransfer*>(self_ptr);
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            self->headers.clear();
            self->location_seen = false;
            auto space = line.find(' ');
            unsigned code = 0;
            if (space != std::string_view::npos && line.size() >= space + 4) {
                auto digits = line.substr(space + 1, 3);
                std::from_chars(digits.data(), digits.data() + 3, code);
            }
            self->status = static_cast<std::uint16_t>(code);
        } else if (trim_ascii_space(line).empty()) {
            bool interim = self->status >= 100 && self->status < 200;
            bool redirected = self->status >= 300 && self->status < 400 && self->location_seen;
            if (!interim && !redirected) self->final_headers = true;
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view name = trim_ascii_space(line.substr(0, colon));
            std::string_view value = trim_ascii_space(line.substr(colon + 1));
            if (ascii_iequals(name, "location")) self->location_seen = true;
            self->headers.push_back({std::string(name), std::string(value)});
        }
        return size * count;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<HttpTransfer*>(self_ptr);
        if (self->pending.size() >= kPieceLimit) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        const size_t length = size * count;
        if (self->max_body && !self->refuse_beyond_bound(length)) return 0;
        self->pending.append(data, length);
        return length;
    }

    // False (and the reason kept) when `length` more bytes would pass the
    // body's bound; returning less than it was given then stops libcurl.
    bool refuse_beyond_bound(std::uint64_t length) {
        if (!body_bound) {
            curl_off_t declared = -1;
            const bool known =
                curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared >= 0;
            body_bound = known ? static_cast<std::uint64_t>(declared) : *max_body;
            declared_length = known;
        }
        received += length;
        if (received <= *body_bound) return true;
        refusal = declared_length ? std::string("对方发来的内容比它声明的长度多")
                                  : fmt::format("对方发来的内容超过了 {} 的上限", size_text(*max_body));
        return false;
    }
    bool declared_length = false;
};

std::expected<HttpResponse, std::string> HttpClient::get(std::string url, std::vector<HttpHeader> headers) const {
    HttpRequest request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    return send(request);
}

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request) const {
    if (!curl_ready()) return std::unexpected(std::string("the HTTP library could not be set up"));
    // libcurl sends header lines as given: a line break inside one would
    // start a header (or a request) of the sender's choosing.
    for (const auto& header : request.headers) {
        auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
        if (header.name.empty() || std::any_of(header.name.begin(), header.name.end(), bad) ||
            header.name.find(':') != std::string::npos || std::any_of(header.value.begin(), header.value.end(), bad))
            return std::unexpected(fmt::format("invalid HTTP header value for {}", header.name));
    }
    auto t = std::make_unique<HttpTransfer>();
    t->easy = curl_easy_init();
    t->multi = curl_multi_init();
    if (!t->easy || !t->multi) return std::unexpected(std::string("out of memory"));
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error.data());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (m_config.total_timeout())
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(m_config.total_timeout()->count()));
    if (m_config.connect_limit())
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_config.connect_limit()->count()));
    if (auto stall = m_config.stall()) {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(stall->bytes_per_second));
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall->period.count()));
    }
    t->max_body = m_config.max_body();
    if (const auto& proxy = m_config.explicit_proxy()) {
        curl_easy_setopt(e, CURLOPT_PROXY, proxy->address().c_str());
        // An empty list overrides no_proxy from the environment: everything
        // goes through the explicit proxy.
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    }

    if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        t->body = *request.body;
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    for (const auto& header : request.headers) {
        std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // libcurl would otherwise wait for "100 Continue" before larger bodies.
    if (request.body) t->header_list = curl_slist_append(t->header_list, "Expect:");
    if (t->header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return std::unexpected(std::string("out of memory"));
    while (!t->final_headers && !t->finished) t->drive();
    if (!t->final_headers && t->finished && t->result != CURLE_OK) return std::unexpected(t->error_text());
    return HttpResponse(std::move(t));
}

HttpResponse::HttpResponse(std::unique_ptr<HttpTransfer> transfer) : m_transfer(std::move(transfer)) {
    long code = 0;
    curl_easy_getinfo(m_transfer->easy, CURLINFO_RESPONSE_CODE, &code);
    m_status = code > 0 ? static_cast<std::uint16_t>(code) : m_transfer->status;
    curl_off_t length = -1;
    if (curl_easy_getinfo(m_transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
        m_content_length = static_cast<std::uint64_t>(length);
    m_headers = m_transfer->headers;
}

HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::string HttpResponse::status_text() const { return status_display(m_status); }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : m_headers)
        if (ascii_iequals(h.name, name)) return h.value;
    return std::nullopt;
}

std::expected<std::optional<std::string_view>, std::string> HttpResponse::next_chunk() {
    HttpTransfer& t = *m_transfer;
    t.delivered.clear();
    if (t.paused && t.pending.empty()) {
        // Resuming hands over the data libcurl kept back, from inside the call.
        t.paused = false;
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
    while (t.pending.empty() && !t.finished) t.drive();
    if (!t.pending.empty()) {
        std::swap(t.pending, t.delivered);
        return std::optional<std::string_view>(t.delivered);
    }
    if (t.result != CURLE_OK) return std::unexpected(t.error_text());
    return std::optional<std::string_view>();
}

std::expected<std::optional<std::string>, std::string> HttpResponse::take_chunk() {
    auto chunk = next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) return std::optional<std::string>();
    std::string piece = std::move(m_transfer->delivered);
    m_transfer->delivered = std::string();
    // The next piece is likely as large; growing to it step by step would
    // copy it several times.
    m_transfer->pending.reserve(std::min(piece.size(), kPieceLimit + kReceiveBuffer));
    return std::optional<std::string>(std::move(piece));
}

std::expected<HttpResponse::Piece, std::string> HttpResponse::take_chunk_within(std::chrono::milliseconds wait) {
    HttpTransfer& t = *m_transfer;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (!t.pending.empty() || t.finished || (t.paused && t.pending.empty())) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Piece{Piece::Kind::Waiting, {}};
        t.drive(static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000)));
    }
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
    for (std::size_t pos = content_type.find(';'); pos != std::string_view::npos;) {
        auto next = content_type.find(';', pos + 1);
        std::string_view param =
            trim_ascii_space(content_type.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1));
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
    int32_t needed =
        ucnv_convert("UTF-8", charset.c_str(), nullptr, 0, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return to_valid_utf8(bytes);
    std::string out(static_cast<std::size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    ucnv_convert("UTF-8", charset.c_str(), out.data(), needed, bytes.data(), static_cast<int32_t>(bytes.size()),
                 &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return to_valid_utf8(bytes);
    return out;
}

}  // namespace quillet
