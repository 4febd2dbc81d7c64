#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "web/route.hpp"

namespace mirrovane {

// Logs "<method> <path>" at INFO before each request is handled.
void _before_any_request(const std::string& method, const std::string& decoded_path);

// Logs a failure that escaped a handler and returns the fixed 500 answer.
JsonAnswer _handle_unexpected_error(std::exception_ptr failure);

// GET /health.
JsonAnswer health(const Request& request);

// Serves the routes on 0.0.0.0:port until SIGINT or SIGTERM arrives or `stop` is requested,
// then lets requests in flight finish (10 s at most) and returns. on_listening, if given,
// learns the port once it is open. Throws when the port cannot be opened.
void serve(std::vector<Route> routes, std::int64_t port, std::stop_token stop = {},
           const std::function<void(std::uint16_t)>& on_listening = {});

}  // namespace mirrovane
