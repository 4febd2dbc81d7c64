// Start-up in its fixed order, then serving until the process is told to stop.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "logsetup/logsetup.hpp"
#include "ops/metrics.hpp"
#include "ops/service.hpp"
#include "platform/os.hpp"
#include "registry/idempotency.hpp"
#include "registry/registry.hpp"
#include "server/lifecycle.hpp"
#include "server/settings.hpp"
#include "store/store.hpp"
#include "store/partial_uploads.hpp"
#include "web/tls_context.hpp"
#include "web/app.hpp"
#include "web/resumable.hpp"
#include "web/upload.hpp"

using namespace mirrovane;

namespace {

// A server that died while writing leaves temporary files behind; nothing else removes them.
void remove_abandoned_temporaries(const Settings& settings, Store& store) {
    const RemovedFiles uploads = store.remove_abandoned_files();
    const RemovedFiles registry = remove_abandoned_registry_files(settings.USERS_PATH);
    const RemovedFiles records = remove_abandoned_idempotency_files(settings.IDEMPOTENCY_PATH);
    const std::uint64_t count = uploads.count + registry.count + records.count;
    if (count == 0) return;
    logger->info("Removed {} temporary files ({} bytes) left by an earlier run", count,
                 uploads.bytes + registry.bytes + records.bytes);
}

// A reserve as large as the whole file system would refuse every upload that announces its size.
void warn_if_store_smaller_than_reserve(const Settings& settings, Store& store) {
    const auto space = store.space();
    const std::uint64_t reserve = static_cast<std::uint64_t>(settings.RESERVE_FREE_MIB) * 1024 * 1024;
    if (!space || reserve == 0 || space->capacity >= reserve) return;
    logger->warn("The {} file system holds {} MiB, less than \"reserve_free_mib\" ({} MiB): every upload "
                 "that announces its length will be answered 507; lower it in config.json (0 turns it off)",
                 settings.BUCKET ? "spool folder's" : "upload root's", space->capacity / (1024 * 1024),
                 settings.RESERVE_FREE_MIB);
}

std::vector<Route> make_routes(const Settings& settings, Store& store, ResumableUploads* resumable,
                               Readiness& readiness) {
    std::vector<Route> routes{
        {.method = "GET", .path = "/health", .answer = health},
        {.method = "GET", .path = "/ready", .answer = [&readiness](const Request&) { return ready(readiness); }},
        {.method = "POST",
         .path = "/upload",
         .consume_body =
             [&store, resumable](const Request& request) {
                 if (resumable && asks_resumable(request)) return draft_upload_body(request, *resumable);
                 return upload_body(request, store);
             },
         .bearer_token = settings.UPLOAD_TOKEN,
         .on_answered =
             [&readiness](unsigned status, std::chrono::steady_clock::duration took) {
                 count_upload_answer(status, took);
                 // A photo stored is the store answering, as a probe would.
                 if (status == 200) readiness.store_answered = std::chrono::steady_clock::now();
             }},
    };
    if (settings.METRICS)
        routes.push_back({.method = "GET",
                          .path = "/metrics",
                          .answer = [&readiness](const Request&) { return metrics(readiness); },
                          .bearer_token = settings.METRICS_TOKEN});
    if (resumable)
        for (Route& route : resumable_routes(*resumable, settings.UPLOAD_TOKEN)) routes.push_back(std::move(route));
    return routes;
}

// The largest resumable upload taken: "resumable_max_mib", or less when the store keeps no
// photo that large.
std::uint64_t largest_resumable(const Settings& settings, Store& store) {
    const auto configured = static_cast<std::uint64_t>(settings.RESUMABLE_MAX_MIB) * 1024 * 1024;
    const std::optional<std::uint64_t> largest = store.largest_photo();
    return largest ? std::min(configured, *largest) : configured;
}

// Where a relative upload root lands from the working folder.
std::string resolved_root(const Settings& settings) {
    namespace fs = std::filesystem;
    return to_utf8(settings.UPLOAD_ROOT->empty() ? fs::current_path() : fs::absolute(to_path(*settings.UPLOAD_ROOT)));
}

// Standard error reaches a console and systemd's journal; a Windows service needs the trace.
int fail_to_start(const std::string& line) {
    std::cerr << line << std::endl;
    leave_startup_trace(line);
    return 1;
}

// Last resort for failures outside the main flow (a thread, a destructor).
[[noreturn]] void on_terminate() {
    if (auto failure = std::current_exception()) _log_exception(failure);
    std::_Exit(1);
}

int run_server() {
    // Until logging is up, a failure can only be reported outside the log.
    Settings settings;
    try {
        settings = read_settings(executable_dir());
    } catch (const std::exception& e) {
        return fail_to_start(e.what());
    }
    try {
        _setup_logging(settings.LOG_DIR);
    } catch (const std::exception& e) {
        return fail_to_start(to_utf8(settings.LOG_DIR / "mirrovane_server.log") + ": cannot be set up: " + e.what());
    }

    std::set_terminate(on_terminate);
    // A store that cannot be used is a setting to fix, like a bad config.json.
    std::unique_ptr<Store> store;
    try {
        store = open_store(settings);
    } catch (const std::exception& e) {
        log_failure(*logger, "The photo store cannot be used", std::current_exception());
        return fail_to_start(e.what());
    }
    // A certificate that cannot be served is a setting to fix too.
    std::shared_ptr<TlsContext> tls;
    if (!settings.TLS_CERT_FILE.empty()) {
        try {
            tls = std::make_shared<TlsContext>(TlsFiles{settings.TLS_CERT_FILE, settings.TLS_KEY_FILE});
        } catch (const std::exception& e) {
            logger->error("TLS cannot be served: {}", e.what());
            return fail_to_start(e.what());
        }
    }
    try {
        remove_abandoned_temporaries(settings, *store);
        logger->info("Server running on port {}...", settings.PORT);
        logger->info("UPLOAD_ROOT = {}", settings.upload_root_shown);
        if (settings.BUCKET)
            logger->info("Object store at {}, bucket {}; photos received in {}", settings.BUCKET->endpoint.url,
                         settings.BUCKET->name, to_utf8(settings.SPOOL_DIR));
        else if (runs_as_windows_service() && settings.UPLOAD_ROOT)
            logger->info("UPLOAD_ROOT resolves to {}", resolved_root(settings));
        if (settings.METRICS) logger->info("Metrics served at /metrics");
        if (!settings.UPLOAD_TOKEN.empty()) logger->info("Uploads need the bearer token from config.json");
        warn_if_store_smaller_than_reserve(settings, *store);
        std::cout << "Mirrovane server starting on port " << settings.PORT << std::endl;
        std::stop_source& stop = service_stop_source();
        on_console_close([&stop] { stop.request_stop(); });
        Store& kept = *store;
        // Declared before the server, so that they outlive every request that uses them.
        const std::uint64_t resumable_max = largest_resumable(settings, kept);
        const auto keep = std::chrono::milliseconds(static_cast<std::int64_t>(settings.RESUMABLE_HOURS * 3600 * 1000));
        std::unique_ptr<PartialUploads> partial;
        if (settings.RESUMABLE) partial = kept.open_partial_uploads(keep, resumable_max);
        std::optional<ResumableUploads> resumable;
        if (partial) resumable.emplace(ResumableUploads{*partial, kept, resumable_max});
        return serve_until_stopped(
            std::move(store),
            [&](Readiness& readiness) {
                return make_routes(settings, kept, resumable ? &*resumable : nullptr, readiness);
            },
            {.port = settings.PORT, .stop = stop.get_token(), .tls = std::move(tls)});
    } catch (...) {
        _log_exception(std::current_exception());
        return 1;
    }
}

}  // namespace

int main() { return run_as_service_or_program(run_server); }
