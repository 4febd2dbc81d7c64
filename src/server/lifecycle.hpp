#pragma once

// The order the server's parts start and stop in, written down once.
//
// Start: the store (opened by the caller, its records writer with it), the disk pool, the
// network (the port opens), then the service manager hears "ready". Probes of each part run
// from then on, away from the network threads.
//
// Stop, on SIGINT or SIGTERM (Ctrl+C, Ctrl+Break), a service stop or a closed console:
//   1. the port closes; requests in flight get the drain time to finish;
//   2. every request still waiting is answered 503 "server_stopping" with Retry-After, unless
//      its photo is already taking its name: that one finishes with its own answer;
//   3. the object store's transfers are aborted, so that no request waits on a store that
//      does not answer;
//   4. the network threads end, then the disk pool, then the store with its records writer;
//   5. the log is flushed, last.
// The whole stop is bounded by the drain time + stop_grace: a part still running then (a disk
// that hangs, say) is left behind, and the process ends without waiting for it, after the log
// is flushed. A second stop signal ends the process at once, after the log is flushed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "ops/readiness.hpp"
#include "ops/service.hpp"
#include "store/store.hpp"
#include "web/route.hpp"

namespace mirrovane {

class TlsContext;

struct LifecycleTimes {
    std::chrono::milliseconds drain{10000};
    // From the end of the drain to the process's end, whatever is still running.
    std::chrono::milliseconds stop_grace{5000};
    // How often the parts are probed; the store only when it has not answered for this long.
    std::chrono::milliseconds probe_interval{2000};
    // How long a part may show no progress before it counts as stuck.
    std::chrono::milliseconds progress_bound{10000};
};

// What the service manager is told; the program's defaults, replaced by tests.
struct ServiceHooks {
    std::function<void(std::uint16_t port)> ready = tell_service_ready;
    std::function<void()> stopping = tell_service_stopping;
    std::function<void()> alive = tell_service_alive;
    std::optional<std::chrono::microseconds> alive_interval = watchdog_interval();
};

struct LifecycleOptions {
    std::int64_t port = 0;
    std::size_t max_connections = 0;  // 0: from the open-file limit and the store's descriptors
    std::stop_token stop;              // a stop requested here is one more way to stop
    std::shared_ptr<TlsContext> tls;   // the port serves TLS with it; nothing: plain HTTP
    LifecycleTimes times;
    ServiceHooks service;
};

// Routes made once the parts they report on exist.
using MakeRoutes = std::function<std::vector<Route>(Readiness& readiness)>;

// Starts the parts in the order above with `store` (nothing: the HTTP layer alone, for tests),
// serves until a stop, then stops them in order. Returns 0 once every part has stopped. When
// one did not stop within the bound, or a second stop signal came, the process ends here (1).
// Throws when the port cannot be opened.
int serve_until_stopped(std::unique_ptr<Store> store, const MakeRoutes& make_routes, LifecycleOptions options);

}  // namespace mirrovane
