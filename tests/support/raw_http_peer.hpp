#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillet::testing {

// One request as it came over the wire: the head exactly as sent (request
// line and header lines in their order) and the body by its Content-Length.
struct RawRequest {
    std::string head;
    std::string body;
    // The header lines after the request line, in their order.
    std::vector<std::string> header_lines() const;
};

// A server on 127.0.0.1 that keeps every request exactly as it arrived and
// answers each with one fixed response, for tests that look at header order
// or at what a proxy is asked. Stopped (and its thread joined) when dropped.
class RawHttpPeer {
public:
    explicit RawHttpPeer(std::string response);
    ~RawHttpPeer();
    RawHttpPeer(const RawHttpPeer&) = delete;
    RawHttpPeer& operator=(const RawHttpPeer&) = delete;

    int port() const { return m_port; }
    std::vector<RawRequest> requests() const;

private:
    void serve();

    std::string m_response;
    int m_listener = -1;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<RawRequest> m_requests;
    std::thread m_thread;
};

// A server on 127.0.0.1 that accepts connections and never answers, for
// tests of a peer that withholds its response. The connections stay open
// until it is dropped.
class SilentHttpPeer {
public:
    SilentHttpPeer();
    ~SilentHttpPeer();
    SilentHttpPeer(const SilentHttpPeer&) = delete;
    SilentHttpPeer& operator=(const SilentHttpPeer&) = delete;

    int port() const { return m_port; }
    // The connections accepted so far.
    std::size_t connections() const;

private:
    int m_listener = -1;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<int> m_peers;
    std::thread m_thread;
};

}  // namespace quillet::testing
