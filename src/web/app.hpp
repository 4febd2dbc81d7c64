#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "web/route.hpp"

namespace mirrovane {

// Logs "<method> <path>" at INFO before each request is handled.
void _before_any_request(const std::string& method, const std::string& decoded_path);

// Logs a failure that escaped a handler and returns the fixed 500 answer, or the fixed 503
// answer with Retry-After when the store could not be reached (StoreUnavailable).
JsonAnswer _handle_unexpected_error(std::exception_ptr failure);

// GET /health.
JsonAnswer health(const Request& request);

// GET /metrics: the metrics as Prometheus text, with the free space where the store receives
// photos.
JsonAnswer metrics(Store& store);

// How many connections to keep open at most under a limit of open descriptors (0: none known):
// enough below it that every connection can also hold its upload's file, and the log and the
// disk work keep their own.
std::size_t connection_limit(std::uint64_t open_file_limit);

// Serves the routes on 0.0.0.0:port until SIGINT or SIGTERM arrives or `stop` is requested,
// then lets requests in flight finish (10 s at most) and returns. At most max_connections stay
// open: beyond them the connection idle longest is closed, or none is accepted until one ends.
// on_listening, if given, learns the port once it is open. Requests are answered on
// answer_threads threads of their own, apart from those that serve the network, since
// answering may wait on a disk or a store. Throws when the port cannot be opened.
void serve(std::vector<Route> routes, std::int64_t port, std::size_t max_connections, std::stop_token stop = {},
           const std::function<void(std::uint16_t)>& on_listening = {}, std::size_t answer_threads = 16);

}  // namespace mirrovane
