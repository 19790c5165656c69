/*
 * Two small socket servers for tests, each with one thread that accepts connections on a loopback
 * port the kernel picks. One reads a request, stores it and sends the fixed response; the other
 * only collects open connections. The thread and the test share the stored list under a mutex.
 * Both destructors shut the listener down to wake accept, join the thread, and only then close the
 * descriptor, so its number cannot be reused while the thread still uses it.
 */
#include "support/raw_http_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace quillet::testing {

namespace {

// A listening socket on 127.0.0.1 with an ephemeral port, which `port` gets.
int listen_on_loopback(int& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which asks bind for a free one; getsockname then fills in the number
    // chosen.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 8);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

}  // namespace

std::vector<std::string> RawRequest::header_lines() const {
    std::vector<std::string> lines;
    // Starts at the end of the request line and takes what lies between two line ends. For "GET /
    // HTTP/1.1\r\nA: 1\r\n\r\n", `at` is 14 and `next` 20, giving the 4 characters "A: 1"; the
    // next line end follows at 22, directly after, and ends the loop.
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        const std::size_t next = head.find("\r\n", at + 2);
        if (next == std::string::npos || next == at + 2) break;
        lines.push_back(head.substr(at + 2, next - at - 2));
        at = next;
    }
    return lines;
}

RawHttpPeer::RawHttpPeer(std::string response) : m_response(std::move(response)) {
    m_listener = listen_on_loopback(m_port);
    // Started last, because serve() uses the listener at once.
    m_thread = std::thread([this] { serve(); });
}

RawHttpPeer::~RawHttpPeer() {
    ::shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    ::close(m_listener);
}

std::vector<RawRequest> RawHttpPeer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void RawHttpPeer::serve() {
    // Clients are served one after another, with one request and one response per connection.
    for (;;) {
        const int peer = ::accept(m_listener, nullptr, nullptr);
        if (peer < 0) return;
        std::string data;
        char buffer[4096];
        std::size_t head_end = std::string::npos;
        std::size_t wanted = 0;
        for (;;) {
            // The search covers all data so far, so a blank line split between two reads is still
            // found.
            if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                head_end += 4;
                const std::string head = data.substr(0, head_end);
                // The leading line end ties the match to the start of a header line. strtoull
                // skips the space before the number and stops at the carriage return; without the
                // header, `wanted` stays 0.
                for (std::string name : {"\r\ncontent-length:", "\r\nContent-Length:"}) {
                    if (auto at = head.find(name); at != std::string::npos)
                        wanted = std::strtoull(head.c_str() + at + name.size(), nullptr, 10);
                }
            }
            // A head of 80 bytes with a Content-Length of 5 is complete at 85 bytes.
            if (head_end != std::string::npos && data.size() >= head_end + wanted) break;
            const ssize_t got = ::read(peer, buffer, sizeof buffer);
            if (got <= 0) break;
            data.append(buffer, static_cast<std::size_t>(got));
        }
        {
            std::lock_guard lock(m_mutex);
            // A client that closed before the blank line has all it sent kept as the head, with an
            // empty body. Storing comes before the response, so a client that has its answer can
            // find its request in requests().
            if (head_end == std::string::npos) head_end = data.size();
            m_requests.push_back({data.substr(0, head_end), data.substr(head_end)});
        }
        // A client that stops reading early must not end the test with SIGPIPE.
        (void)::send(peer, m_response.data(), m_response.size(), MSG_NOSIGNAL);
        ::close(peer);
    }
}

SilentHttpPeer::SilentHttpPeer() {
    m_listener = listen_on_loopback(m_port);
    m_thread = std::thread([this] {
        for (;;) {
            // Close-on-exec keeps child processes from inheriting the connection and holding it
            // open after this object closes it.
            const int peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) return;
            std::lock_guard lock(m_mutex);
            m_peers.push_back(peer);
        }
    });
}

SilentHttpPeer::~SilentHttpPeer() {
    ::shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    ::close(m_listener);
    // No lock is needed, as the thread that adds to the list has ended.
    for (int peer : m_peers) ::close(peer);
}

std::size_t SilentHttpPeer::connections() const {
    std::lock_guard lock(m_mutex);
    return m_peers.size();
}

}  // namespace quillet::testing
