#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/settings.hpp"
#include "web/multipart.hpp"
#include "web/received_file.hpp"

namespace mirrovane {

// What every handler returns: a status and a JSON object as body.
struct JsonAnswer {
    unsigned status = 200;
    nlohmann::ordered_json body;
};

// One request as a handler sees it: the body has been read whole by then, its text fields
// into `form` and the "file" part into `file`.
struct Request {
    std::string method;
    std::string path;  // decoded, without the query string
    Form form;
    std::optional<ReceivedFile> file;
    // Set when the "file" part could not be received; the handler raises it where it stores.
    std::exception_ptr file_failure;
};

struct Route {
    std::string method;
    std::string path;
    std::function<JsonAnswer(Request&)> handler;
    // Where a "file" part is received while the body arrives. Routes without it take no body.
    std::function<std::filesystem::path()> file_folder;
    // Handlers that wait on the disk run on a pool of their own, so that a slow disk never
    // holds up the threads that serve the network.
    bool waits_on_disk = false;
};

// The server's routes: GET /health and POST /upload.
std::vector<Route> make_routes(const Settings& settings);

// Logs "<method> <path>" at INFO before each request is handled.
void _before_any_request(const std::string& method, const std::string& decoded_path);

// Logs a failure that escaped a handler and returns the fixed 500 answer.
JsonAnswer _handle_unexpected_error(std::exception_ptr failure);

// GET /health.
JsonAnswer health(Request& request);

// Serves the routes on 0.0.0.0:port until SIGINT or SIGTERM arrives or `stop` is requested,
// then lets requests in flight finish (10 s at most) and returns. on_listening, if given,
// learns the port once it is open. Throws when the port cannot be opened.
void serve(std::vector<Route> routes, std::int64_t port, std::stop_token stop = {},
           const std::function<void(std::uint16_t)>& on_listening = {});

}  // namespace mirrovane
