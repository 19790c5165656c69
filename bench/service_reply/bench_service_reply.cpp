// Resolves one Channels link against loopback services, one of which sends
// a wide reply, and prints the process's resident memory before the call, at
// its peak and after it. The servers run in a child process, so their copy of
// the reply is not counted.
//
//   bench_service_reply yuanbao|channels objects|members|numbers BYTES|most
//
// The wide reply is a good reply with a member "pad" beside the data the
// resolver reads: an array of empty objects or zeros, or an object of empty
// objects under distinct keys. BYTES makes the reply that long; "most" gives
// it as many values as the resolver reads.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "channels/channels_resolver.hpp"

namespace {

// "VmRSS" or "VmHWM" of this process, in MiB.
double status_mib(std::string_view key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(key)) continue;
        return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
    }
    return -1;
}

struct Shape {
    std::string_view open, close;
    std::string (*element)(std::size_t index);
};

const Shape kObjects{"[", "]", [](std::size_t) { return std::string("{}"); }};
const Shape kNumbers{"[", "]", [](std::size_t) { return std::string("0"); }};
const Shape kMembers{"{", "}", [](std::size_t index) { return "\"" + std::to_string(index) + "\":{}"; }};

// `head`, the pad of `shape` with `count` elements, or as many as keep the
// document within `bytes`, and `tail`.
std::string wide_document(std::string_view head, const Shape& shape, std::string_view tail, std::size_t count,
                          std::size_t bytes) {
    std::string text(head);
    text += shape.open;
    for (std::size_t i = 0; i < count; ++i) {
        std::string element = (i == 0 ? "" : ",") + shape.element(i);
        if (text.size() + element.size() + shape.close.size() + tail.size() > bytes) break;
        text += element;
    }
    text += shape.close;
    text += tail;
    return text;
}

std::string http_reply(std::string_view body) {
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: ";
    reply += std::to_string(body.size());
    reply += "\r\n\r\n";
    reply += body;
    return reply;
}

// Answers every connection on `listener`: the feed-info path with `feed`,
// anything else with `parse`.
[[noreturn]] void serve(int listener, const std::string& parse, const std::string& feed) {
    for (;;) {
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) continue;
        std::string request;
        char buffer[65536];
        std::size_t body_at = std::string::npos;
        std::size_t length = 0;
        for (;;) {
            const ssize_t got = ::read(peer, buffer, sizeof buffer);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
            if (body_at == std::string::npos && (body_at = request.find("\r\n\r\n")) != std::string::npos) {
                body_at += 4;
                const auto field = request.find("Content-Length: ");
                if (field != std::string::npos && field < body_at)
                    std::from_chars(request.data() + field + 16, request.data() + body_at, length);
            }
            if (body_at != std::string::npos && request.size() >= body_at + length) break;
        }
        const std::string& reply = request.find("get_feed_info") != std::string::npos ? feed : parse;
        for (std::size_t sent = 0; sent < reply.size();) {
            const ssize_t put = ::write(peer, reply.data() + sent, reply.size() - sent);
            if (put <= 0) break;
            sent += static_cast<std::size_t>(put);
        }
        ::close(peer);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view shape_name = argc == 4 ? argv[2] : "";
    const Shape* shape = shape_name == "objects"   ? &kObjects
                         : shape_name == "numbers" ? &kNumbers
                         : shape_name == "members" ? &kMembers
                                                   : nullptr;
    if (!shape) {
        std::fprintf(stderr, "usage: %s yuanbao|channels objects|members|numbers BYTES|most\n", argv[0]);
        return 2;
    }
    const bool wide_parse = std::string_view(argv[1]) == "yuanbao";
    const bool most = std::string_view(argv[3]) == "most";
    const std::size_t bytes = most ? SIZE_MAX : std::strtoull(argv[3], nullptr, 10);

    char folder[] = "/tmp/quillet-bench-reply-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) ::setenv(name, folder, 1);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 1;
    const int port = ntohs(address.sin_port);

    const pid_t server = ::fork();
    if (server == 0) {
        // Each head holds the values before the pad: five of the parse reply,
        // six of the feed reply.
        constexpr std::string_view parse_head =
            R"({"code":0,"data":{"playable_url":"https://channels.example/play?token=T&eid=E","pad":)";
        constexpr std::string_view feed_head =
            R"({"errCode":0,"data":{"feedInfo":{"videoUrl":"https://cdn.example/v.mp4"},"pad":)";
        const std::size_t count = most ? quillet::kServiceReplyValues - (wide_parse ? 5 : 6) : SIZE_MAX;
        const std::string parse =
            wide_parse ? wide_document(parse_head, *shape, "}}", count, bytes) : std::string(parse_head) + "0}}";
        const std::string feed =
            wide_parse ? std::string(feed_head) + "0}}" : wide_document(feed_head, *shape, "}}", count, bytes);
        std::fprintf(stderr, "the wide reply: %zu bytes\n", (wide_parse ? parse : feed).size());
        serve(listener, http_reply(parse), http_reply(feed));
    }
    ::close(listener);

    quillet::OutsideSites sites = quillet::outside_sites();
    sites.yuanbao_site = "http://127.0.0.1:" + std::to_string(port);
    sites.channels_site = sites.yuanbao_site;
    constexpr std::string_view cookie = "uid=1; session=SECRETsecret123";
    quillet::Shared shared(quillet::Json{{"yuanbaoCookie", cookie}});

    const double before = status_mib("VmRSS:");
    const auto video = quillet::resolve_channels_video(shared, cookie, "https://weixin.qq.com/sph/A", sites);
    const double after = status_mib("VmRSS:");
    const double peak = status_mib("VmHWM:");

    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);

    std::printf("%s reply, %s %s: %s\n", argv[1], argv[2], argv[3], video ? "resolved" : video.error().c_str());
    std::printf("resident memory: %.1f MiB before, %.1f MiB at the peak, %.1f MiB after (the call's peak: +%.1f MiB)\n",
                before, peak, after, peak - before);
    return 0;
}
