#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillet::testing {

// Orders header names without regard to ASCII case.
struct HeaderNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// One request as the server received it.
struct SeenRequest {
    std::string method;
    std::string target;  // the path as sent; absolute for requests to a proxy
    std::multimap<std::string, std::string, HeaderNameLess> headers;
    // The value of the first header of that name, or "" when there is none.
    std::string header(const std::string& name) const;
};

// A cpp-httplib server on 127.0.0.1 with an ephemeral port, for tests.
// Register handlers on `http()` before `start()`. Every request is recorded
// before routing. Stopped (and its thread joined) when dropped.
class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& http() { return m_server; }
    // Binds (to `port`, or an ephemeral port when it is 0), starts serving
    // on a thread of its own and returns once the server accepts connections.
    void start(int port = 0);
    void stop();

    int port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path) const;

    // True once stop() began; long-running handlers poll it so that
    // stopping never waits for them.
    bool stopping() const { return m_stopping.load(); }
    // Sleeps up to `duration` in small steps, ending early when stopping.
    void idle_for(std::chrono::milliseconds duration) const;

    std::vector<SeenRequest> requests() const;
    std::size_t count(std::string_view target) const;

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    std::vector<SeenRequest> m_requests;
};

}  // namespace quillet::testing
