#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ops/readiness.hpp"
#include "web/route.hpp"

namespace mirrovane {

class TlsContext;

// Logs "<method> <path>" at INFO before each request is handled.
void _before_any_request(const std::string& method, const std::string& decoded_path);

// Logs a failure that escaped a handler and returns the fixed 500 answer, or the fixed 503
// answer with Retry-After when the store could not be reached (StoreUnavailable).
JsonAnswer _handle_unexpected_error(std::exception_ptr failure);

// GET /health.
JsonAnswer health(const Request& request);

// GET /ready: 200 {"status":"ready"} while the server can store photos, otherwise 503 with a
// "reason" (see ready_answer). Read from what the probes found last, so it never waits.
JsonAnswer ready(const Readiness& readiness);

// GET /metrics: the metrics as Prometheus text, with the free space where the store receives
// photos and the process's figures as the probes measured them last.
JsonAnswer metrics(Readiness& readiness);

// How many connections to keep open at most under a limit of open descriptors (0: none known):
// enough below it that every connection can also hold its upload's file, the store its
// sockets and files (store_descriptors), and the log and the disk work their own.
std::size_t connection_limit(std::uint64_t open_file_limit, std::size_t store_descriptors = 0);

// The HTTP layer of one server: the listening port, the network threads that serve its
// connections, and the disk pool whose threads answer requests, since answering may wait on a
// disk or a store. Each part stops when the lifecycle says so, in its order; each stop step
// with a deadline returns false when the part has not stopped by then, and the part is then
// left running for the process's end to take.
class HttpServer {
public:
    using Clock = std::chrono::steady_clock;

    // Opens 0.0.0.0:port (0: any free port) and starts serving `routes`, over TLS only when
    // `tls` is given, with `network_threads` (0: one per processor, at least two). At most
    // max_connections stay open: beyond them the connection idle longest is closed, or none is
    // accepted until one ends. Throws when the port cannot be opened.
    HttpServer(std::vector<Route> routes, std::int64_t port, std::size_t max_connections, std::size_t answer_threads,
               std::shared_ptr<TlsContext> tls = nullptr, std::size_t network_threads = 0);
    // Stops whatever is still running, without bound.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;

    // Runs work on the disk pool; a failure it throws is logged.
    void run_on_disk_pool(std::function<void()> work);

    // Whether the disk pool gets work done: queues a no-op unless the one queued earlier is still
    // waiting, and answers false once that one has waited longer than `bound` with no other
    // work finished meanwhile. Never waits.
    bool disk_pool_responsive(Clock::duration bound);

    // Closes the port; requests in flight go on, and so do those on open connections, each
    // answered with Connection: close.
    void stop_accepting();

    // Waits until no request is in flight, or the deadline; true when none is.
    bool wait_idle(Clock::time_point deadline);

    // Answers every request in flight that has not passed its point of no return 503
    // ("server_stopping", with Retry-After) and closes its connection; later requests get the
    // same. Returns how many were answered so. A request whose photo is taking its name is
    // left to finish with its own answer.
    std::size_t refuse_unfinished();

    int requests_in_flight() const;

    // Stops the network threads, closing every connection.
    bool stop_network(Clock::time_point deadline);

    // Waits for the handlers on the disk pool to end, then for its threads.
    bool stop_disk_pool(Clock::time_point deadline);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// Calls on_signal(n) for the n-th SIGINT or SIGTERM (and SIGBREAK on Windows) that arrives
// from now on, on a thread of its own, until destroyed. The signals' default actions, which
// would end the process at once, are replaced meanwhile.
class StopSignals {
public:
    explicit StopSignals(std::function<void(int nth)> on_signal);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct Watch;
    std::unique_ptr<Watch> watch_;
};

}  // namespace mirrovane
