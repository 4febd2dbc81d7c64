#include "server/lifecycle.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "logsetup/logsetup.hpp"
#include "ops/process_stats.hpp"
#include "platform/os.hpp"
#include "store/s3_client.hpp"
#include "web/app.hpp"

namespace mirrovane {

namespace {

using Clock = std::chrono::steady_clock;

// Polls until `done` or the deadline; returns done().
template <typename Done>
bool wait_until(Clock::time_point deadline, Done done) {
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// Ends the process now, the log flushed first: a thread that did not stop is not waited for.
[[noreturn]] void end_without_waiting(const std::string& why) {
    logger->error("{}", why);
    logger->flush();
    http_logger->flush();
    end_process_now(1);
}

// Probes the parts every probe interval, and feeds the watchdog while the parts that would
// hold every upload if stuck make progress. Runs on a thread of its own; what may wait on a
// disk or the store runs on the disk pool, one probe at a time.
class Monitor {
public:
    Monitor(HttpServer& http, Store* store, Readiness& readiness, const LifecycleOptions& options)
        : http_(http), store_(store), readiness_(readiness), times_(options.times), service_(options.service) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }

    // Ends the probes and the watchdog's feeding. A probe already on the disk pool goes on: the
    // monitor must outlive the pool.
    void stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run(std::stop_token stop) {
        auto tick = times_.probe_interval;
        if (service_.alive_interval)
            tick = std::min(tick, std::chrono::duration_cast<std::chrono::milliseconds>(*service_.alive_interval));
        auto next_probe = Clock::now();
        std::mutex lock;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
            const auto now = Clock::now();
            if (now >= next_probe) {
                probe(now);
                next_probe = now + times_.probe_interval;
            }
            feed_watchdog();
            std::unique_lock<std::mutex> hold(lock);
            wake.wait_for(hold, stop, tick, [] { return false; });
        }
    }

    void probe(Clock::time_point now) {
        readiness_.disk_pool_responsive = http_.disk_pool_responsive(times_.progress_bound);
        readiness_.store_writer_responsive = !store_ || store_->responsive(times_.progress_bound);
        {
            // Reading procfs never waits on a disk.
            const ProcessStats process = process_stats();
            const std::lock_guard<std::mutex> hold(readiness_.figures_lock);
            readiness_.process = process;
        }
        if (!store_) readiness_.store_answered = now;
        if (store_ && !store_probe_waiting_.exchange(true)) {
            const bool ask_store = now - readiness_.store_answered.load() >= times_.probe_interval;
            http_.run_on_disk_pool([this, ask_store] { probe_store(ask_store); });
        }
        report_changes();
    }

    // On the disk pool.
    void probe_store(bool ask_store) {
        const std::optional<std::filesystem::space_info> space = store_->space();
        {
            const std::lock_guard<std::mutex> hold(readiness_.figures_lock);
            readiness_.free_bytes = space ? std::optional<std::uint64_t>(space->available) : std::nullopt;
        }
        if (ask_store) {
            try {
                store_->probe();
                readiness_.store_answered = Clock::now();
            } catch (const std::exception& e) {
                // Logged when readiness changes, not at every probe.
                const std::lock_guard<std::mutex> hold(failure_lock_);
                last_failure_ = e.what();
            }
        }
        store_probe_waiting_ = false;
    }

    void report_changes() {
        const ReadyAnswer answer = ready_answer(readiness_, Clock::now());
        if (answer.reason == reported_reason_) return;
        if (answer.ready) {
            logger->info("Ready again: the server can store photos");
        } else if (answer.reason != "stopping") {
            std::string failure;
            {
                const std::lock_guard<std::mutex> hold(failure_lock_);
                failure = last_failure_;
            }
            logger->warn("Not ready ({}): {}{}", answer.reason, answer.message,
                         failure.empty() || answer.reason != "store_not_answering" ? "" : " Last probe: " + failure);
        }
        reported_reason_ = answer.reason;
    }

    void feed_watchdog() {
        if (!service_.alive_interval) return;
        const auto now = Clock::now();
        if (now < next_feed_) return;
        next_feed_ = now + *service_.alive_interval;
        if (makes_progress(readiness_)) service_.alive();
    }

    HttpServer& http_;
    Store* store_;
    Readiness& readiness_;
    const LifecycleTimes times_;
    const ServiceHooks service_;
    std::atomic<bool> store_probe_waiting_{false};
    std::mutex failure_lock_;
    std::string last_failure_;
    std::string reported_reason_;
    Clock::time_point next_feed_{};
    std::jthread thread_;  // last: it uses everything above
};

// Closes the store, whose records writer finishes what it was given; false when that has not
// happened by the deadline (a disk that hangs), and the store is then left as it is.
bool close_store(std::unique_ptr<Store> store, Clock::time_point deadline) {
    if (!store) return true;
    auto closed = std::make_shared<std::atomic<bool>>(false);
    std::thread closer([store = store.release(), closed] {
        delete store;
        *closed = true;
    });
    if (!wait_until(deadline, [&] { return closed->load(); })) {
        closer.detach();
        return false;
    }
    closer.join();
    return true;
}

// The stop, in its order (see lifecycle.hpp). Returns normally only when every part stopped.
void stop_in_order(HttpServer& http, std::unique_ptr<Monitor> monitor, std::unique_ptr<Store> store,
                   Readiness& readiness, const LifecycleOptions& options) {
    const auto began = Clock::now();
    const auto drained_by = began + options.times.drain;
    const auto bound = drained_by + options.times.stop_grace;
    readiness.stopping = true;
    // No probe or watchdog beat after the manager hears of the stop; the stop has its own bound.
    monitor->stop();
    if (options.service.stopping) options.service.stopping();
    http.stop_accepting();
    if (!http.wait_idle(drained_by)) {
        const std::size_t refused = http.refuse_unfinished();
        logger->warn("Drain time over: {} requests answered 503 (server stopping); {} others past their point "
                     "of no return finish with their own answer",
                     refused, http.requests_in_flight() - static_cast<int>(refused));
    }
    // A request past its point of no return may be in a transfer that never ends; aborted, it
    // fails at once and is answered 503 as when the store is away.
    abort_store_requests();
    // Most of the grace is for the answers; the rest for the threads and the store to end.
    const auto answered_by = drained_by + options.times.stop_grace * 6 / 10;
    if (!http.wait_idle(answered_by))
        logger->error("{} requests had no answer when the stop's time was up", http.requests_in_flight());
    if (!http.stop_network(bound)) end_without_waiting("The network threads did not end in time; stopping without them");
    if (!http.stop_disk_pool(bound))
        end_without_waiting("Requests still running on the disk pool (a disk or store that does not answer); "
                            "stopping without them");
    monitor.reset();
    if (!close_store(std::move(store), bound))
        end_without_waiting("The store did not close in time (its records writer waits on the disk); "
                            "stopping without it");
    // Every transfer has ended with the store: a server started again in this process (tests
    // run several) finds its store answering.
    abort_store_requests(false);
    logger->info("Server stopped ({} requests unfinished)", http.requests_in_flight());
    logger->flush();
    http_logger->flush();
}

}  // namespace

int serve_until_stopped(std::unique_ptr<Store> store, const MakeRoutes& make_routes, LifecycleOptions options) {
    // Every way a stop arrives ends up here.
    std::stop_source stop;
    const std::stop_callback asked(options.stop, [&stop] { stop.request_stop(); });
    // Caught before the port opens: a stop as soon as clients can connect must not find the
    // default action, which ends the process at once, still in place.
    const StopSignals signals([&stop](int nth) {
        if (nth == 1) {
            stop.request_stop();
            return;
        }
        end_without_waiting("A second stop signal: ending now without waiting for the stop");
    });

    Readiness readiness;
    readiness.bound = options.times.progress_bound;
    readiness.store_answered = Clock::now();  // it answered as it was opened
    std::size_t max_connections = options.max_connections;
    if (max_connections == 0) {
        const std::uint64_t open_file_limit = raise_open_file_limit();
        max_connections = connection_limit(open_file_limit, store ? store->descriptors_held() : 0);
        logger->info("Open file limit: {}; at most {} connections",
                     open_file_limit ? std::to_string(open_file_limit) : std::string("none known"), max_connections);
    }
    // The disk pool and the network.
    HttpServer http(make_routes(readiness), options.port, max_connections, store ? store->storing_at_once() : 16,
                    options.tls);
    if (options.service.ready) options.service.ready(http.port());
    // After "ready": the manager expects no beat before it.
    auto monitor = std::make_unique<Monitor>(http, store.get(), readiness, options);

    std::mutex lock;
    std::condition_variable_any stopped;
    {
        std::unique_lock<std::mutex> hold(lock);
        stopped.wait(hold, stop.get_token(), [] { return false; });
    }
    stop_in_order(http, std::move(monitor), std::move(store), readiness, options);
    return 0;
}

}  // namespace mirrovane
