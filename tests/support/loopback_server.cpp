/*
 * Runs an HTTP server on a background thread and logs each request before a handler sees it. The
 * hook set in the constructor fills the log under the mutex that the reading methods also take, so
 * a test may look while requests arrive. start() binds before it launches the thread, which fixes
 * the port url() needs; stop() raises its flag first so that handlers waiting in idle_for() return
 * and the join can finish.
 */
#include "support/loopback_server.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace quillet::testing {

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // tolower is undefined for negative char values, hence the casts. "Host" and "host" count
        // as the same key, as neither is less.
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

std::string SeenRequest::header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

LoopbackServer::LoopbackServer() {
    m_server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        SeenRequest seen{request.method, request.path, {}};
        for (const auto& [name, value] : request.headers) seen.headers.emplace(name, value);
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(seen));
        // Unhandled lets the request go on to the registered handlers.
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start(int port) {
    m_port =
        port == 0 ? m_server.bind_to_any_port("127.0.0.1") : (m_server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (m_port <= 0) throw std::runtime_error("loopback server could not bind");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::stop() {
    m_stopping = true;
    // Not joinable before start() or after an earlier stop(), so the destructor may follow an
    // explicit stop().
    if (m_thread.joinable()) {
        m_server.stop();
        m_thread.join();
    }
}

std::string LoopbackServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

void LoopbackServer::idle_for(std::chrono::milliseconds duration) const {
    auto until = std::chrono::steady_clock::now() + duration;
    while (!stopping() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::vector<SeenRequest> LoopbackServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t LoopbackServer::count(std::string_view target) const {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const auto& r : m_requests)
        if (r.target == target) ++n;
    return n;
}

}  // namespace quillet::testing
