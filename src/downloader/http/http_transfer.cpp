/*
 * Carries one request through libcurl, redirects included, on an easy handle inside a multi handle
 * of its own. start() sets the options that hold for the whole request, start_hop() those that
 * change with each address. drive() then moves the transfer one step, during which libcurl calls
 * on_header and on_body. on_header tells a redirect from the final response; on_body fills
 * `pending` and pauses when a piece is full, so the reader must empty `pending` and call resume()
 * before more arrives. When a redirect's hop ends, drive() passes to follow(), which starts the
 * next one.
 */
#include "downloader/http/http_transfer.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include "lib/core/text.hpp"

namespace quillet {

namespace {

constexpr int kMaxRedirects = 10;
// A redirect's own body is read, so that its connection can carry the next
// hop, and thrown away; a longer one ends its hop instead.
constexpr std::uint64_t kRedirectBodyLimit = 64 * 1024;

struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// Copies the part into a std::string and releases libcurl's own text. A part that is absent or
// cannot be read gives an empty string.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return {};
    std::string copy(text);
    curl_free(text);
    return copy;
}

HttpAddress address_of(CURLU* url) {
    HttpAddress address;
    address.url = url_part(url, CURLUPART_URL);
    address.scheme = ascii_lower(url_part(url, CURLUPART_SCHEME));
    address.host = ascii_lower(url_part(url, CURLUPART_HOST));
    // The flag fills in the scheme's usual port, 443 for https, when none is written. For a scheme
    // without one the text is empty, from_chars changes nothing and the port stays 0.
    const std::string port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    std::from_chars(port.data(), port.data() + port.size(), address.port);
    return address;
}

// The Location of a redirect against the address that gave it, as libcurl
// resolves one itself.
std::expected<HttpAddress, std::string> resolve_location(const std::string& base, const std::string& location) {
    CurlUrl url(curl_url());
    if (!url) return std::unexpected(std::string("out of memory"));
    CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
    // Setting a second URL on the same handle resolves it against the first: with a base path of
    // /a/b, a Location of "c" gives /a/c, while an absolute address replaces the base.
    if (rc == CURLUE_OK)
        rc = curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                          CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return std::unexpected(fmt::format("invalid redirect address: {}", curl_url_strerror(rc)));
    return address_of(url.get());
}

// Other 3xx codes, such as 300 and 304, are not followed and reach the caller as final responses.
bool is_redirect(std::uint16_t code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// The headers that describe a body; they go when a redirect drops it.
bool describes_body(const HttpHeader& header) {
    for (std::string_view name :
         {"content-type", "content-length", "content-encoding", "content-language", "content-location"})
        if (ascii_iequals(header.name, name)) return true;
    return false;
}

bool carries_credentials(const HttpHeader& header) {
    return ascii_iequals(header.name, "cookie") || ascii_iequals(header.name, "authorization");
}

bool same_origin(const HttpAddress& a, const HttpAddress& b) {
    // Relies on address_of, which lower-cases scheme and host and fills in the default port, so an
    // https address with ":443" equals one without it.
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

bool curl_ready() {
    static std::once_flag once;
    static bool ready = false;
    // Runs once for the whole process, with other threads waiting for it. The outcome is kept, so
    // a setup that failed is not tried again.
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
    // A unit is used only when it divides the size evenly: 1.5 GiB is given as "1536 MiB", and 64
    // KiB as "65536 B".
    if (bytes >= gib && bytes % gib == 0) return fmt::format("{} GiB", bytes / gib);
    if (bytes >= mib && bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
    return fmt::format("{} B", bytes);
}

std::expected<HttpAddress, std::string> parse_http_address(std::string_view address) {
    if (!curl_ready()) return std::unexpected(std::string("the HTTP library could not be set up"));
    CurlUrl url(curl_url());
    if (!url) return std::unexpected(std::string("out of memory"));
    const std::string text(address);
    const CURLUcode rc =
        curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return std::unexpected(fmt::format("invalid address: {}", curl_url_strerror(rc)));
    return address_of(url.get());
}

HttpTransfer::~HttpTransfer() {
    // The easy handle leaves the multi handle before either is cleaned up, as libcurl requires.
    // The header list goes last because libcurl uses it without copying it.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (m_header_list) curl_slist_free_all(m_header_list);
}

std::string HttpTransfer::error_text() const {
    // The refusal comes first because libcurl knows only that a callback stopped the transfer, not
    // why. Next is the detailed text in the error buffer, then the general one for the code.
    if (!m_refusal.empty()) return m_refusal;
    if (m_error[0] != '\0') return std::string(m_error.data());
    return curl_easy_strerror(result);
}

std::expected<void, std::string> HttpTransfer::start(const HttpRequest& request, const HttpClientConfig& config) {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (!easy || !multi) return std::unexpected(std::string("out of memory"));
    m_method = request.method;
    m_url = request.url;
    m_headers = request.headers;
    m_body = request.body;
    // An empty body sends a POST without one through the POST branch of start_hop; otherwise it
    // would be set up as a GET with another method name.
    if (m_method == "POST" && !m_body) m_body = std::string();
    auto parsed = parse_http_address(m_url);
    if (parsed) m_here = std::move(*parsed);
    m_first = m_here;
    m_rule = config.rule();
    // Without a rule, an address that did not parse goes on to libcurl, which reports it itself.
    // With one it must fail here, since start_hop hands *m_here to the rule.
    if (m_rule && !parsed) return std::unexpected(parsed.error());
    m_total = config.total_timeout();
    if (m_total) m_deadline = std::chrono::steady_clock::now() + *m_total;
    m_max_body = config.max_body();

    CURL* e = easy;
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, m_error.data());
    // Keeps libcurl from using signals for its time-outs, which does not go together with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // The address parsing above lets other schemes through, so this is what turns away a redirect
    // to, say, ftp when no rule has done so.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
    // Without this, the proxy's reply to CONNECT would reach on_header as well, and its 200 would
    // be taken for the final response.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    if (config.connect_limit())
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_limit()->count()));
    if (auto stall = config.stall()) {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(stall->bytes_per_second));
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall->period.count()));
    }
    if (const auto& proxy = config.explicit_proxy()) {
        curl_easy_setopt(e, CURLOPT_PROXY, proxy->address().c_str());
        // An empty list overrides no_proxy from the environment: everything
        // goes through the explicit proxy.
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    }
    return start_hop();
}

std::expected<void, std::string> HttpTransfer::start_hop() {
    CURL* e = easy;
    // Asked before the handle is added below, so nothing goes out to a refused address, be it the
    // first or that of a redirect.
    if (m_rule) {
        if (auto allowed = m_rule(*m_here); !allowed) return allowed;
    }
    if (m_total) {
        // The total time-out covers the hops together.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::unexpected(fmt::format("Operation timed out after {} milliseconds", m_total->count()));
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    curl_easy_setopt(e, CURLOPT_URL, m_url.c_str());
    // Options stay on the handle from hop to hop: without this reset, a PUT turned into a GET by a
    // 303 would still be sent as PUT.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    if (m_body) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
        // libcurl keeps this pointer and does not copy the body, so m_body must stay unchanged
        // until the hop is over. The size is passed separately, which allows zero bytes in the
        // body.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, m_body->data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_body->size()));
        // POSTFIELDS implies POST; for another method, such as PUT, only the name in the request
        // line is replaced.
        if (m_method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m_method.c_str());
    } else if (m_method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        if (m_method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m_method.c_str());
    }

    // The handle still points to the old list until HTTPHEADER is set below. That does no harm, as
    // no transfer runs on it in between.
    if (m_header_list) curl_slist_free_all(m_header_list);
    m_header_list = nullptr;
    // Compared with the first address, not the previous one. The credential headers are skipped
    // and not erased, so a hop that returns to the first origin carries them again.
    const bool credentials = m_here && m_first && same_origin(*m_here, *m_first);
    for (const auto& header : m_headers) {
        if (!credentials && carries_credentials(header)) continue;
        // In libcurl's header syntax "Name;" sends a header with an empty value, while "Name:"
        // would remove the header.
        std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        m_header_list = curl_slist_append(m_header_list, line.c_str());
    }
    // libcurl would otherwise wait for "100 Continue" before larger bodies.
    if (m_body) m_header_list = curl_slist_append(m_header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, m_header_list);

    // Clears what the previous hop left behind. final_headers needs no reset, because on_header
    // does not set it for a redirect that is followed.
    status = 0;
    reply_headers.clear();
    m_location.reset();
    m_redirecting = false;
    m_discarded = 0;
    m_error[0] = '\0';
    if (curl_multi_add_handle(multi, e) != CURLM_OK) return std::unexpected(std::string("out of memory"));
    return {};
}

void HttpTransfer::fail(CURLcode code, std::string text) {
    // Ends the transfer for failures between hops, which libcurl does not report in a message; the
    // waiting loops look at `finished`.
    finished = true;
    result = code;
    m_refusal = std::move(text);
}

void HttpTransfer::follow() {
    // The handle has to leave the multi handle before start_hop can add it again for the next
    // address.
    curl_multi_remove_handle(multi, easy);
    // Tested before counting, so ten redirects are followed and the eleventh ends the request.
    if (m_redirects >= kMaxRedirects)
        return fail(CURLE_TOO_MANY_REDIRECTS, fmt::format("Maximum ({}) redirects followed", kMaxRedirects));
    ++m_redirects;
    auto next = resolve_location(m_here ? m_here->url : m_url, *m_location);
    if (!next) return fail(CURLE_URL_MALFORMAT, next.error());
    const bool to_get = status == 303 ? m_method != "GET" && m_method != "HEAD"
                                      : (status == 301 || status == 302) && m_method == "POST";
    if (to_get) {
        m_method = "GET";
        m_body.reset();
        std::erase_if(m_headers, describes_body);
    }
    // The address text is copied before the next line moves `next` away.
    m_url = next->url;
    m_here = std::move(*next);
    // A refusal by the rule or a used-up total time-out at the new hop comes back here and becomes
    // the result of the whole transfer.
    if (auto started = start_hop(); !started) fail(CURLE_ABORTED_BY_CALLBACK, started.error());
}

void HttpTransfer::drive(int wait_ms) {
    // Remembered so that the step in which the final headers arrive returns at once and send()
    // need not sit through a poll.
    const bool had_headers = final_headers;
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
        finished = true;
        result = CURLE_RECV_ERROR;
        return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // Once its headers are in, a redirect is followed whatever became
        // of its body.
        if (m_redirecting) return follow();
        finished = true;
        result = msg->data.result;
    }
    if (finished || !pending.empty() || final_headers != had_headers) return;
    // Reached only when the step brought nothing new; it sleeps until a socket is ready or the
    // time is up, so the callers' loops do not spin.
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
}

void HttpTransfer::resume() {
    if (!paused || !pending.empty()) return;
    // This may hand over data libcurl kept back, from inside the call.
    paused = false;
    // `paused` is cleared before this call because on_body may run inside it and pause again;
    // clearing it afterwards would lose that pause and the transfer would stall.
    curl_easy_pause(easy, CURLPAUSE_CONT);
}

size_t HttpTransfer::on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<HttpTransfer*>(self_ptr);
    std::string_view line(data, size * count);
    // A status line opens a new reply, so the headers of an interim one are dropped and only the
    // last reply's remain.
    if (line.starts_with("HTTP/")) {
        self->reply_headers.clear();
        self->m_location.reset();
        auto space = line.find(' ');
        unsigned code = 0;
        // In "HTTP/1.1 200 OK" the space is at 8, so the line needs at least 12 characters for its
        // three digits. A shorter line leaves the code at 0.
        if (space != std::string_view::npos && line.size() >= space + 4) {
            auto digits = line.substr(space + 1, 3);
            std::from_chars(digits.data(), digits.data() + 3, code);
        }
        self->status = static_cast<std::uint16_t>(code);
    } else if (trim_ascii_space(line).empty()) {
        // A blank line ends a block of headers. After a 1xx reply the real one is still to come,
        // so neither flag is set. A redirect code without a Location counts as final.
        const bool interim = self->status >= 100 && self->status < 200;
        if (!interim && is_redirect(self->status) && self->m_location) {
            self->m_redirecting = true;
        } else if (!interim) {
            self->final_headers = true;
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view name = trim_ascii_space(line.substr(0, colon));
        std::string_view value = trim_ascii_space(line.substr(colon + 1));
        if (ascii_iequals(name, "location") && !self->m_location) self->m_location = std::string(value);
        self->reply_headers.push_back({std::string(name), std::string(value)});
    }
    return size * count;
}

size_t HttpTransfer::on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<HttpTransfer*>(self_ptr);
    const size_t length = size * count;
    if (self->m_redirecting) {
        self->m_discarded += length;
        // Returning less than was offered makes libcurl abort the hop with a write error; drive()
        // follows the redirect all the same.
        return self->m_discarded <= kRedirectBodyLimit ? length : 0;
    }
    // Refused data is kept by libcurl in a copy of its own; this is reached
    // only when libcurl delivers more after the pause below.
    if (self->pending.size() >= kPieceLimit) {
        self->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // Comes after the pause test on purpose: libcurl delivers paused data again, and counting it
    // before would count it twice.
    if (self->m_max_body && !self->refuse_beyond_bound(length)) return 0;
    // Grows by doubling, as a string does, but never beyond the largest piece.
    std::string& pending = self->pending;
    // With a capacity of 100, 90 bytes held and 50 arriving, the larger of 200 and 140 is
    // reserved.
    if (pending.capacity() - pending.size() < length)
        pending.reserve(
            std::min(std::max(2 * pending.capacity(), pending.size() + length), kPieceLimit + kReceiveBuffer));
    pending.append(data, length);
    // A full piece: libcurl reads no more from the socket until the caller
    // has taken it, and holds nothing back meanwhile.
    if (self->pending.size() >= kPieceLimit) {
        // This data has been taken, unlike in the pause above, so its full length is returned and
        // only further receiving stops.
        self->paused = true;
        curl_easy_pause(self->easy, CURLPAUSE_RECV);
    }
    return length;
}

bool HttpTransfer::refuse_beyond_bound(std::uint64_t length) {
    // The bound is fixed when the first body bytes arrive, by which time the headers are in.
    // Redirect bodies never get here, so it belongs to the final response.
    if (!m_body_bound) {
        curl_off_t declared = -1;
        const bool known =
            curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared >= 0;
        m_body_bound = known ? static_cast<std::uint64_t>(declared) : *m_max_body;
        m_declared_length = known;
    }
    m_received += length;
    // The count runs over the whole body, not a single piece. With 100 declared, exactly 100 bytes
    // pass; 90 followed by 20 make 110 and are refused.
    if (m_received <= *m_body_bound) return true;
    m_refusal = m_declared_length ? std::string("对方发来的内容比它声明的长度多")
                                  : fmt::format("对方发来的内容超过了 {} 的上限", size_text(*m_max_body));
    // on_body then returns 0, libcurl aborts, and error_text() gives the refusal set here.
    return false;
}

}  // namespace quillet
