#include "web/app.hpp"

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <limits>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "logsetup/logsetup.hpp"
#include "web/text.hpp"
#include "web/upload.hpp"

namespace mirrovane {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto NO_PROGRESS_TIMEOUT = std::chrono::seconds(60);
constexpr auto DRAIN_TIMEOUT = std::chrono::seconds(10);
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::uint32_t MAX_HEAD_BYTES = 16 * 1024;
constexpr std::size_t READ_BUFFER_BYTES = 64 * 1024;
// Large enough to keep coroutine steps and disk writes few, small enough that many uploads
// in flight keep memory flat.
constexpr std::size_t BODY_CHUNK_BYTES = 256 * 1024;
constexpr int DISK_THREADS = 16;

struct Server {
    const std::vector<Route>& routes;
    net::thread_pool& disk_pool;
    std::atomic<int> requests_in_flight{0};
    std::atomic<bool> stopping{false};
};

// What to send back for one request; `close` ends the connection after it.
struct Reply {
    JsonAnswer answer;
    std::string allow;
    bool close = false;
    bool lost = false;  // the connection ended mid-request: nothing can be sent
};

// Beast 1.74 still speaks boost::string_view.
std::string_view std_view(beast::string_view text) { return {text.data(), text.size()}; }

JsonAnswer error_answer(unsigned status, const char* error) { return {status, {{"error", error}}}; }

struct InFlight {
    std::atomic<int>& count;
    explicit InFlight(std::atomic<int>& c) : count(c) { ++count; }
    ~InFlight() { --count; }
};

// Beast's own errors that say the bytes received are no valid request (as opposed to a
// connection that ended or went quiet).
bool is_parse_error(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::partial_message && ec != http::error::end_of_stream &&
           ec != http::error::need_buffer;
}

// Reads the body chunk by chunk into the form reader. Returns an answer when the request
// cannot go on to its handler; connection problems leave the connection closed.
net::awaitable<std::optional<Reply>> read_form(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                               http::request_parser<http::empty_body>& head,
                                               const Route& route, Request& request,
                                               const std::string& client) {
    const auto& fields = head.get();
    // A file part that cannot be stored must not cut the request short: the form is read to
    // its end and the handler meets the failure where it stores the file.
    FileSink sink{[&] {
                      try {
                          request.file = receive_file_in(route.file_folder());
                      } catch (...) {
                          request.file_failure = std::current_exception();
                      }
                  },
                  [&](std::string_view bytes) {
                      if (request.file_failure) return;
                      try {
                          append(*request.file, bytes);
                      } catch (...) {
                          request.file_failure = std::current_exception();
                          request.file.reset();
                      }
                  }};
    FormReader reader(std_view(fields[http::field::content_type]), std::move(sink));

    // A body refused for its Content-Type alone is refused before the client sends it.
    std::optional<FormRefusal> refusal = reader.feed({});
    beast::error_code ec;
    if (!refusal && beast::iequals(fields[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, fields.version()};
        co_await http::async_write(stream, go_on, net::redirect_error(net::use_awaitable, ec));
        if (ec) {
            http_logger->warn("{} connection lost before the body: {}", client, ec.message());
            co_return Reply{{}, {}, true, true};
        }
    }

    http::request_parser<http::buffer_body> parser(std::move(head));
    // body_limit(boost::none) is broken in Boost 1.74; the photo itself has no size limit.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Left uninitialised: every byte is written by the parser before it is read.
    const std::unique_ptr<char[]> chunk(new char[BODY_CHUNK_BYTES]);
    while (!refusal && !parser.is_done()) {
        auto& body = parser.get().body();
        body.data = chunk.get();
        body.size = BODY_CHUNK_BYTES;
        // The chunk fills over several reads; the timeout applies to each, so a slow client
        // that keeps sending is never cut off.
        while (!parser.is_done() && body.size > 0) {
            stream.expires_after(NO_PROGRESS_TIMEOUT);
            co_await http::async_read_some(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
            if (ec == http::error::need_buffer) ec = {};  // the chunk is full: progress, not a failure
            if (ec) {
                if (is_parse_error(ec)) {
                    http_logger->warn("{} malformed request body: {}", client, ec.message());
                    co_return Reply{error_answer(400, "bad request"), {}, true};
                }
                http_logger->warn("{} connection lost while reading the body: {}", client, ec.message());
                co_return Reply{{}, {}, true, true};
            }
        }
        refusal = reader.feed({chunk.get(), BODY_CHUNK_BYTES - body.size});
    }
    if (!refusal) refusal = reader.finish();
    if (refusal) co_return Reply{error_answer(refusal->status, refusal->error.c_str()), {}, true};
    request.form = std::move(reader.form);
    co_return std::nullopt;
}

net::awaitable<JsonAnswer> run_handler(const Route& route, Request& request, Server& server) {
    if (!route.waits_on_disk) co_return route.handler(request);
    JsonAnswer answer = co_await net::co_spawn(
        server.disk_pool, [&]() -> net::awaitable<JsonAnswer> { co_return route.handler(request); },
        net::use_awaitable);
    co_return answer;
}

net::awaitable<Reply> handle(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                             http::request_parser<http::empty_body>& head, Server& server,
                             const std::string& client) {
    const auto& fields = head.get();
    const std::string_view target = std_view(fields.target());
    Request request;
    request.method = std::string(fields.method_string());
    request.path = valid_utf8(percent_decode(target.substr(0, target.find('?')), false));
    _before_any_request(request.method, request.path);

    const Route* route = nullptr;
    std::string allow;
    for (const Route& candidate : server.routes) {
        if (candidate.path != request.path) continue;
        if (candidate.method == request.method) route = &candidate;
        allow += (allow.empty() ? "" : ", ") + candidate.method;
    }
    // A body nobody reads would be taken for the next request, so such connections end.
    const bool unread_body = !head.is_done();
    if (!route && allow.empty()) co_return Reply{error_answer(404, "not found"), {}, unread_body};
    if (!route) co_return Reply{error_answer(405, "method not allowed"), allow, unread_body};

    std::exception_ptr failure;
    bool close = unread_body;
    try {
        if (unread_body && route->file_folder) {
            std::optional<Reply> refused = co_await read_form(stream, buffer, head, *route, request, client);
            if (refused) co_return std::move(*refused);
            close = false;
        }
        // Kept out of the braced initialiser: g++ 12 mishandles co_await inside one.
        JsonAnswer answer = co_await run_handler(*route, request, server);
        co_return Reply{std::move(answer), {}, close};
    } catch (...) {
        failure = std::current_exception();
    }
    co_return Reply{_handle_unexpected_error(failure), {}, close};
}

// Ends the connection: sends FIN, then reads and drops whatever the client still sends for a
// moment. Closing with unread bytes would reset the connection, and the client could lose
// the answer (a 400 for a body it is still sending, say).
net::awaitable<void> linger(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    char scratch[16 * 1024];
    stream.expires_after(LINGER_TIME);
    while (!ec) co_await stream.async_read_some(net::buffer(scratch), net::redirect_error(net::use_awaitable, ec));
}

net::awaitable<void> serve_connection(beast::tcp_stream stream, Server& server) {
    beast::error_code ignored;
    const std::string client = stream.socket().remote_endpoint(ignored).address().to_string();
    beast::flat_buffer buffer;
    // Without room reserved, Beast reads 512 bytes at a time.
    buffer.reserve(READ_BUFFER_BYTES);
    for (;;) {
        http::request_parser<http::empty_body> head;
        head.header_limit(MAX_HEAD_BYTES);
        // Beast checks a Content-Length against the limit as soon as the head is read.
        head.body_limit(std::numeric_limits<std::uint64_t>::max());
        stream.expires_after(NO_PROGRESS_TIMEOUT);
        beast::error_code ec;
        co_await http::async_read_header(stream, buffer, head, net::redirect_error(net::use_awaitable, ec));
        const auto started = Clock::now();
        std::optional<InFlight> in_flight;
        in_flight.emplace(server.requests_in_flight);

        Reply reply;
        std::string method = "-", target = "-";
        unsigned version = 11;
        if (!ec) {
            method = std::string(head.get().method_string());
            target = std::string(head.get().target());
            version = head.get().version();
            // Read now: reading the body moves the head out of this parser.
            const bool keep_alive = head.get().keep_alive();
            Reply handled = co_await handle(stream, buffer, head, server, client);
            reply = std::move(handled);
            if (!keep_alive) reply.close = true;
        } else if (ec == http::error::header_limit) {
            http_logger->warn("{} request head too large", client);
            reply = Reply{error_answer(431, "request header fields too large"), {}, true};
        } else if (is_parse_error(ec)) {
            http_logger->warn("{} malformed request: {}", client, ec.message());
            reply = Reply{error_answer(400, "bad request"), {}, true};
        } else {
            // A client that closes or stays silent between requests ends its connection normally.
            if (ec != http::error::end_of_stream && !(ec == beast::error::timeout && !head.got_some()))
                http_logger->warn("{} connection closed: {}", client, ec.message());
            co_return;
        }
        if (reply.lost) co_return;

        http::response<http::string_body> response{static_cast<http::status>(reply.answer.status), version};
        response.set(http::field::content_type, "application/json");
        if (!reply.allow.empty()) response.set(http::field::allow, reply.allow);
        response.body() = reply.answer.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        response.keep_alive(!reply.close && !server.stopping);
        response.prepare_payload();
        stream.expires_after(NO_PROGRESS_TIMEOUT);
        co_await http::async_write(stream, response, net::redirect_error(net::use_awaitable, ec));
        const std::chrono::duration<double, std::milli> elapsed = Clock::now() - started;
        if (ec) {
            http_logger->warn("{} connection lost while answering: {}", client, ec.message());
            co_return;
        }
        http_logger->info("{} {} {} {} {} {:.1f}ms", client, escape_controls(method), escape_controls(target),
                          reply.answer.status, response.body().size(), elapsed.count());
        if (!response.keep_alive()) {
            in_flight.reset();  // answered: a stop need not wait for the lingering close
            co_await linger(stream);
            co_return;
        }
    }
}

void log_if_failed(std::exception_ptr failure) {
    if (failure) log_failure(*http_logger, "Connection failed", failure);
}

net::awaitable<void> accept_connections(net::io_context& io, tcp::acceptor& acceptor, Server& server) {
    for (;;) {
        beast::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(net::make_strand(io),
                                                            net::redirect_error(net::use_awaitable, ec));
        if (!acceptor.is_open()) co_return;
        if (ec) {
            http_logger->warn("accept failed: {}", ec.message());
            // Out of file descriptors, say: give connections time to close instead of spinning.
            net::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
            continue;
        }
        const auto executor = socket.get_executor();
        net::co_spawn(executor, serve_connection(beast::tcp_stream(std::move(socket)), server), log_if_failed);
    }
}

// Waits until the requests in flight are answered, or the drain time is up, then stops.
net::awaitable<void> drain(net::io_context& io, Server& server) {
    net::steady_timer timer(io);
    const auto deadline = Clock::now() + DRAIN_TIMEOUT;
    while (server.requests_in_flight > 0 && Clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(net::use_awaitable);
    }
    logger->info("Server stopped ({} requests unfinished)", server.requests_in_flight.load());
    io.stop();
}

}  // namespace

std::vector<Route> make_routes(const Settings& settings) {
    return {Route{"GET", "/health", health, {}, false}, upload_route(settings)};
}

void _before_any_request(const std::string& method, const std::string& decoded_path) {
    // The path is outside text: escaped, it can never forge a line of the log.
    logger->info("{} {}", escape_controls(method), escape_controls(decoded_path));
}

JsonAnswer _handle_unexpected_error(std::exception_ptr failure) {
    log_failure(*logger, "Unhandled server error", failure);
    return {500, {{"error", "server_error"}, {"message", "An unexpected server error occurred."}}};
}

JsonAnswer health(Request&) { return {200, {{"status", "ok"}}}; }

void serve(std::vector<Route> routes, std::int64_t port, std::stop_token stop,
           const std::function<void(std::uint16_t)>& on_listening) {
    if (port < 0 || port > 65535)
        throw std::out_of_range("port " + std::to_string(port) + " is outside 0-65535");
    const int threads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));

    // Declared in this order so that the io_context, whose pending coroutines refer to the
    // server and the pool, goes first.
    net::thread_pool disk_pool(DISK_THREADS);
    Server server{routes, disk_pool};
    net::io_context io(threads);

    // On a strand: the stop closes it while the accept loop may be waiting on it.
    tcp::acceptor acceptor(net::make_strand(io));
    // Signals are caught before the port opens: a stop that arrives as soon as clients can
    // connect must not find the default action still in place.
    const auto begin_stop = [&] {
        net::post(acceptor.get_executor(), [&] {
            if (server.stopping.exchange(true)) return;
            beast::error_code ignored;
            acceptor.close(ignored);
            net::co_spawn(io, drain(io, server), log_if_failed);
        });
    };
#ifdef _WIN32
    net::signal_set signals(io, SIGINT, SIGTERM, SIGBREAK);
#else
    net::signal_set signals(io, SIGINT, SIGTERM);
#endif
    signals.async_wait([&](const beast::error_code& ec, int) {
        if (!ec) begin_stop();
    });
    std::stop_callback stop_requested(stop, begin_stop);

    const tcp::endpoint endpoint(net::ip::make_address_v4("0.0.0.0"), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol());
#ifndef _WIN32
    // On Windows this option would let a second server take a port that is in use.
    acceptor.set_option(net::socket_base::reuse_address(true));
#endif
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);
    if (on_listening) on_listening(acceptor.local_endpoint().port());

    net::co_spawn(acceptor.get_executor(), accept_connections(io, acceptor, server), log_if_failed);
    std::vector<std::thread> runners;
    for (int i = 1; i < threads; ++i) runners.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& runner : runners) runner.join();
    // Handlers still running on the pool use their connection's request: finish them first.
    disk_pool.join();
}

}  // namespace mirrovane
