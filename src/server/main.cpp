// Start-up in its fixed order, then serving until the process is told to stop.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <stop_token>
#include <string>

#include "logsetup/logsetup.hpp"
#include "platform/os.hpp"
#include "server/settings.hpp"
#include "web/app.hpp"
#include "registry/idempotency.hpp"
#include "registry/registry.hpp"
#include "web/upload.hpp"

using namespace mirrovane;

namespace {

// A server that died while writing leaves temporary files behind; nothing else removes them.
void remove_abandoned_temporaries(const Settings& settings) {
    const RemovedFiles uploads = remove_abandoned_uploads(settings);
    const RemovedFiles registry = remove_abandoned_registry_files(settings.USERS_PATH);
    const RemovedFiles records = remove_abandoned_idempotency_files(settings.IDEMPOTENCY_PATH);
    const std::uint64_t count = uploads.count + registry.count + records.count;
    if (count == 0) return;
    logger->info("Removed {} temporary files ({} bytes) left by an earlier run", count,
                 uploads.bytes + registry.bytes + records.bytes);
}

// A reserve as large as the whole file system would refuse every upload that announces its size.
void warn_if_store_smaller_than_reserve(const Settings& settings) {
    const auto space = store_space(settings);
    const std::uint64_t reserve = static_cast<std::uint64_t>(settings.RESERVE_FREE_MIB) * 1024 * 1024;
    if (!space || reserve == 0 || space->capacity >= reserve) return;
    logger->warn("The upload root's file system holds {} MiB, less than \"reserve_free_mib\" ({} MiB): every upload "
                 "that announces its length will be answered 507; lower it in config.json (0 turns it off)",
                 space->capacity / (1024 * 1024), settings.RESERVE_FREE_MIB);
}

std::vector<Route> make_routes(const Settings& settings, StoreFolders& folders, IdempotencyRecords& records) {
    return {
        {.method = "GET", .path = "/health", .answer = health},
        {.method = "POST",
         .path = "/upload",
         .consume_body = [&](const Request& request) { return upload_body(request, settings, folders, records); },
         .bearer_token = settings.UPLOAD_TOKEN},
    };
}

// Last resort for failures outside the main flow (a thread, a destructor).
[[noreturn]] void on_terminate() {
    if (auto failure = std::current_exception()) _log_exception(failure);
    std::_Exit(1);
}

}  // namespace

int main() {
    // Until logging is up, standard error is the only place a failure can be reported.
    Settings settings;
    try {
        settings = read_settings(executable_dir());
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
    try {
        _setup_logging(settings.BASE_DIR);
    } catch (const std::exception& e) {
        std::cerr << "logs/mirrovane_server.log: cannot be set up: " << e.what() << std::endl;
        return 1;
    }

    std::set_terminate(on_terminate);
    try {
        remove_abandoned_temporaries(settings);
        StoreFolders folders;
        IdempotencyRecords records(settings.IDEMPOTENCY_PATH, retention_ms(settings.IDEMPOTENCY_DAYS));
        import_jsonl_records(records, now_ms());
        auto routes = make_routes(settings, folders, records);
        logger->info("Server running on port {}...", settings.PORT);
        logger->info("UPLOAD_ROOT = {}", settings.upload_root_shown);
        if (!settings.UPLOAD_TOKEN.empty()) logger->info("Uploads need the bearer token from config.json");
        warn_if_store_smaller_than_reserve(settings);
        const std::uint64_t open_file_limit = raise_open_file_limit();
        const std::size_t max_connections = connection_limit(open_file_limit);
        logger->info("Open file limit: {}; at most {} connections",
                     open_file_limit ? std::to_string(open_file_limit) : std::string("none known"), max_connections);
        std::cout << "Mirrovane server starting on port " << settings.PORT << std::endl;
        std::stop_source stop;
        on_console_close([&stop] { stop.request_stop(); });
        serve(std::move(routes), settings.PORT, max_connections, stop.get_token());
    } catch (...) {
        _log_exception(std::current_exception());
        return 1;
    }
    return 0;
}
