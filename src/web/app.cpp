#include "web/app.hpp"

// Asio 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "logsetup/logsetup.hpp"
#include "ops/metrics.hpp"
#include "platform/os.hpp"
#include "store/naming_gate.hpp"
#include "store/store_unavailable.hpp"
#include "text/json_text.hpp"
#include "text/text.hpp"
#include "web/bearer_token.hpp"
#include "web/chunk_pool.hpp"
#include "web/connections.hpp"
#include "web/progress_watchdog.hpp"
#include "web/tls_context.hpp"

namespace mirrovane {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = beast::ssl_stream<beast::tcp_stream&>;

namespace {

constexpr auto NO_PROGRESS_TIMEOUT = std::chrono::seconds(60);
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::uint32_t MAX_HEAD_BYTES = 16 * 1024;
constexpr std::size_t READ_BUFFER_BYTES = 64 * 1024;
// Large enough to keep coroutine steps and disk writes few. A chunk is held only while the
// bytes already received are read, never across a wait for the socket, so a pool as large as
// the threads that read would do; a few more cover threads of a larger machine, and the
// consumers that hold one while they catch up.
constexpr std::size_t BODY_CHUNK_BYTES = 256 * 1024;
constexpr std::size_t KEPT_CHUNKS = 16;
constexpr std::size_t MAX_CHUNKS_PER_WAKE = 4;
constexpr std::size_t CHUNKED_BODY_BYTES = 16 * 1024;
// How long the accept loop waits when no connection can be closed to make room.
constexpr auto FULL_PAUSE = std::chrono::milliseconds(10);
// A new connection's time to finish its TLS handshake and send its head before it may be
// closed to make room: without it, at the limit, each new connection would close the one
// accepted just before it, and under a burst none would get through.
constexpr auto RECLAIM_GRACE = std::chrono::seconds(5);
constexpr auto PROBLEM_LINE_INTERVAL = std::chrono::seconds(10);
// How often a served certificate's expiry is looked at.
constexpr auto CERTIFICATE_EXPIRY_LOOK = std::chrono::hours(1);
// When a device should try again after the store could not be reached: the store's own
// timeouts make a shorter wait pointless, and a longer one delays photos for an outage of seconds.
constexpr const char* STORE_RETRY_AFTER_SECONDS = "5";
// Descriptors kept free of connections: the log, the disk pool's files, the event loop's own.
constexpr std::uint64_t RESERVED_DESCRIPTORS = 64;
constexpr std::size_t MIN_CONNECTIONS = 16;
// Windows sockets count against no descriptor limit; memory is then what runs out first.
constexpr std::size_t CONNECTIONS_WITHOUT_LIMIT = 10000;

struct LiveConnection;

struct Server {
    const std::vector<Route>& routes;
    net::thread_pool& disk_pool;
    // The certificate and key the port serves TLS with; nothing for plain HTTP.
    const std::shared_ptr<TlsContext> tls;
    ChunkPool chunks{BODY_CHUNK_BYTES, KEPT_CHUNKS};
    ConnectionTable connections;
    std::atomic<int> requests_in_flight{0};
    std::atomic<bool> stopping{false};
    // Set once the requests still in flight after the drain were answered 503: later ones get
    // the same at once.
    std::atomic<bool> refusing{false};
    // The connections with a request in flight, for the stop to answer them.
    std::mutex in_flight_lock;
    std::list<std::shared_ptr<LiveConnection>> in_flight;

    // The disk pool's work not yet finished, and when any last finished: its progress.
    std::atomic<int> pool_busy{0};
    std::atomic<Clock::time_point> pool_progress{Clock::now()};
    std::atomic<bool> pool_probe_waiting{false};
    std::atomic<Clock::time_point> pool_probe_queued{};
};

// What to send back for one request.
struct Reply {
    JsonAnswer answer;
    bool close = false;  // end the connection after this answer
    // What the route made for the request, held until the answer is sent: an upload counts as
    // in progress for as long as its consumer lives.
    std::shared_ptr<void> held;
    bool stopping = false;  // the stop's 503
};

// One connection's socket, shared with the close that the accept loop may ask for to make
// room, which can arrive after the connection has ended.
struct LiveConnection {
    // Declared first, so destroyed last: the table counts the connection until its socket is closed.
    std::optional<ConnectionSlot> slot;
    const CountedConnection counted;
    beast::tcp_stream stream;
    // With TLS on, the layer over `stream` that requests are read through, and the context it
    // was accepted under, which a renewal does not take away from it.
    std::shared_ptr<net::ssl::context> tls_context;
    std::unique_ptr<TlsStream> tls;
    bool reclaimed = false;  // closed to make room for a new connection
    // The request in flight's point of no return; closed when a stop has answered it. Set
    // under the server's in_flight_lock, which the stop takes to read it.
    std::shared_ptr<NamingGate> gate;
    // The wait for the disk pool's answer, while there is one; on the connection's strand only.
    net::steady_timer* pool_wait = nullptr;
    // The answer is being written: the stop's wake-up must not cut it off. On the strand only.
    bool sending = false;

    explicit LiveConnection(tcp::socket socket) : stream(std::move(socket)) {}
};

// A problem that can repeat many times a second, logged at its first occurrence and then at
// most once per interval, with how often it happened since the last line.
struct ProblemCount {
    std::uint64_t unreported = 0;
    std::optional<Clock::time_point> last_line;

    // Counts one occurrence; returns the count to log now, or 0 when no line is due.
    std::uint64_t count_one() {
        ++unreported;
        const auto now = Clock::now();
        if (last_line && now - *last_line < PROBLEM_LINE_INTERVAL) return 0;
        last_line = now;
        return std::exchange(unreported, 0);
    }
};

// How reading a body ended: read whole (neither field set), refused, or the connection lost.
struct BodyRead {
    std::optional<JsonAnswer> refusal;
    bool connection_lost = false;
};

using HeadParser = http::request_parser<http::empty_body>;

// Beast 1.74 still speaks boost::string_view.
std::string_view std_view(beast::string_view text) { return {text.data(), text.size()}; }

JsonAnswer error_answer(unsigned status, const char* error) { return {status, {{"error", error}}}; }

// A header's value; nothing when the request has none (an empty value is still sent). A field
// sent on several lines is one list, its lines joined with ", " (RFC 9110, 5.3).
std::optional<std::string> header_if_sent(const http::fields& fields, std::string_view name) {
    const auto [first, end] = fields.equal_range(beast::string_view(name.data(), name.size()));
    if (first == end) return std::nullopt;
    std::string value(std_view(first->value()));
    for (auto line = std::next(first); line != end; ++line) value.append(", ").append(std_view(line->value()));
    return value;
}

// The fields of resumable uploads; most requests have none.
std::vector<std::pair<std::string, std::string>> upload_fields_of(const http::fields& fields) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& field : fields) {
        const beast::string_view name = field.name_string();
        const auto starts = [name](beast::string_view prefix) {
            return name.size() >= prefix.size() && beast::iequals(name.substr(0, prefix.size()), prefix);
        };
        if (starts("Upload-") || starts("Tus-") || beast::iequals(name, "X-HTTP-Method-Override"))
            kept.emplace_back(std_view(name), std_view(field.value()));
    }
    return kept;
}

// A request counted in flight, from its head read to its answer sent, with a fresh point of
// no return that the stop can close.
struct InFlight {
    Server& server;
    std::list<std::shared_ptr<LiveConnection>>::iterator entry;

    InFlight(Server& s, const std::shared_ptr<LiveConnection>& live) : server(s) {
        const std::lock_guard<std::mutex> hold(server.in_flight_lock);
        live->gate = std::make_shared<NamingGate>();
        entry = server.in_flight.insert(server.in_flight.end(), live);
        ++server.requests_in_flight;
    }
    ~InFlight() {
        const std::lock_guard<std::mutex> hold(server.in_flight_lock);
        server.in_flight.erase(entry);
        --server.requests_in_flight;
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

// The answer of a request that a stop answers before its handler has stored anything.
Reply stopping_reply(std::shared_ptr<void> held = {}) {
    return {.answer = {503,
                       {{"error", "server_stopping"}, {"message", "The server is stopping; try again shortly."}},
                       {{"Retry-After", STORE_RETRY_AFTER_SECONDS}}},
            .close = true,
            .held = std::move(held),
            .stopping = true};
}

// Disk pool work, counted as busy until it ends; its end is progress.
template <typename Work>
void post_counted(Server& server, Work work) {
    ++server.pool_busy;
    net::post(server.disk_pool, [&server, work = std::move(work)]() mutable {
        work();
        server.pool_progress = Clock::now();
        --server.pool_busy;
    });
}

// Beast's own errors that say the bytes received are no valid request (as opposed to a
// connection that ended or went quiet).
bool is_parse_error(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::partial_message && ec != http::error::end_of_stream &&
           ec != http::error::need_buffer;
}

// The stream functions below serve a plain connection (beast::tcp_stream) and a TLS one
// (TlsStream over it) alike; timeouts and waits are the TCP layer's.
template <typename Stream>
net::awaitable<beast::error_code> read_head(Stream& stream, beast::flat_buffer& buffer, HeadParser& head) {
    head.header_limit(MAX_HEAD_BYTES);
    // Beast checks a Content-Length against the limit as soon as the head is read.
    head.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::get_lowest_layer(stream).expires_after(NO_PROGRESS_TIMEOUT);
    beast::error_code ec;
    co_await http::async_read_header(stream, buffer, head, net::redirect_error(net::use_awaitable, ec));
    co_return ec;
}

// The answer to a head that could not be read, or nothing when the connection just ended.
std::optional<Reply> reply_to_failed_head(const beast::error_code& ec, const HeadParser& head,
                                          const std::string& client) {
    if (ec == http::error::header_limit) {
        http_logger->warn("{} request head too large", client);
        return Reply{.answer = error_answer(431, "request header fields too large"), .close = true};
    }
    if (is_parse_error(ec)) {
        http_logger->warn("{} malformed request: {}", client, ec.message());
        return Reply{.answer = error_answer(400, "bad request"), .close = true};
    }
    // A client that closes or stays silent between requests ends its connection normally.
    if (ec != http::error::end_of_stream && !(ec == beast::error::timeout && !head.got_some()))
        http_logger->warn("{} connection closed: {}", client, ec.message());
    return std::nullopt;
}

// Reads body bytes into the parser's buffer until it is full or the body ends. The timeout
// applies to each read, so a slow client that keeps sending is never cut off.
template <typename Stream>
net::awaitable<beast::error_code> read_chunk(Stream& stream, beast::flat_buffer& buffer,
                                             http::request_parser<http::buffer_body>& parser) {
    auto& body = parser.get().body();
    beast::error_code ec;
    while (!parser.is_done() && body.size > 0) {
        beast::get_lowest_layer(stream).expires_after(NO_PROGRESS_TIMEOUT);
        co_await http::async_read_some(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};  // the chunk is full: progress, not a failure
        if (ec) break;
    }
    co_return ec;
}

// Work of one request on the disk pool. Shared by the pool's work and the connection, since a
// stop may answer the request and end the connection while it runs.
template <typename Result>
struct PoolCall {
    explicit PoolCall(const net::any_io_executor& strand) : wake(strand, Clock::time_point::max()) {}
    net::steady_timer wake;  // cancelled when the work is done, or by the stop
    std::optional<Result> result;
    std::exception_ptr failure;
    bool done = false;  // on the connection's strand only
};

// Runs one of the consumer's calls (its answer, its catch-up) on the disk pool, so that a slow
// disk or store never holds up the threads that serve the network, and rethrows what it
// throws. Nothing when a stop answered the request first: the call, if it has begun, runs on
// with the consumer it holds, but its photo cannot pass the closed gate. The call is named by
// a member rather than passed as a lambda: g++ 12 mishandles the life of such a temporary in
// a co_await expression, and a lambda holding the consumer freed it while it was still in use.
template <typename Result>
net::awaitable<std::optional<Result>> on_disk_pool(const std::shared_ptr<BodyConsumer>& consumer,
                                                   std::function<Result()> BodyConsumer::*work, LiveConnection& live,
                                                   Server& server) {
    auto call = std::make_shared<PoolCall<Result>>(live.stream.get_executor());
    post_counted(server, [call, consumer, work, gate = live.gate] {
        if (!gate->closed()) {
            const NamingGateScope scope(*gate);
            try {
                call->result.emplace(((*consumer).*work)());
            } catch (...) {
                call->failure = std::current_exception();
            }
        }
        net::post(call->wake.get_executor(), [call] {
            call->done = true;
            call->wake.cancel();
        });
    });
    live.pool_wait = &call->wake;
    beast::error_code ignored;
    co_await call->wake.async_wait(net::redirect_error(net::use_awaitable, ignored));
    live.pool_wait = nullptr;
    if (!call->done) co_return std::nullopt;
    if (call->failure) std::rethrow_exception(call->failure);
    co_return std::move(call->result);
}

// Whether the consumer has slow work to do before it takes more; for the consumers that never
// have, one test of an empty function.
bool is_behind(const BodyConsumer& consumer) { return consumer.behind && consumer.behind(); }

// Runs the consumer's catch_up on the disk pool for as long as it is behind. The connection
// reads nothing meanwhile, so TCP holds its client back, and the network thread serves the
// other connections. Nothing when the body goes on; otherwise how it ended: refused, or
// answered by a stop meanwhile, which ends it as a read that the stop cancelled does.
net::awaitable<std::optional<BodyRead>> catch_up(const std::shared_ptr<BodyConsumer>& consumer, LiveConnection& live,
                                                 Server& server) {
    do {
        std::optional<std::optional<JsonAnswer>> caught_up =
            co_await on_disk_pool(consumer, &BodyConsumer::catch_up, live, server);
        if (!caught_up) co_return BodyRead{.connection_lost = true};
        if (*caught_up) co_return BodyRead{.refusal = std::move(*caught_up)};
    } while (is_behind(*consumer));
    co_return std::nullopt;
}

// Reads a body of known length straight from the socket and hands the consumer what each
// wake-up finds. While the body trickles in, the connection holds no receive buffer at all:
// it waits for the socket to turn readable, reads what is there into a pooled chunk, and the
// chunk goes back to the pool before the next wait. So a connection holds a large buffer only
// while its bytes arrive faster than they are read, and a fleet of slow devices costs little
// memory each; a fast body fills whole chunks between waits, keeping coroutine steps and disk
// writes few. Over TLS the reads go through the TLS layer, which keeps what it has received
// and not yet handed out: the socket is waited for only once a read found nothing at all.
template <typename Stream>
net::awaitable<BodyRead> read_sized_body(Stream& stream, beast::flat_buffer& buffer, std::uint64_t left,
                                         const std::shared_ptr<BodyConsumer>& consumer, LiveConnection& live,
                                         Server& server, const std::string& client) {
    ChunkPool& chunks = server.chunks;
    // What arrived with the head, and nothing of a request that may follow the body.
    std::optional<JsonAnswer> refusal;
    if (const auto early = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left))) {
        refusal = consumer->take({static_cast<const char*>(buffer.data().data()), early});
        buffer.consume(early);
        left -= early;
        if (!refusal && is_behind(*consumer)) {
            std::optional<BodyRead> ended = co_await catch_up(consumer, live, server);
            if (ended) co_return std::move(*ended);
        }
    }
    if (refusal || left == 0) co_return BodyRead{.refusal = std::move(refusal)};
    // Empty now; serve_connection reserves it again for the next head.
    buffer.shrink_to_fit();

    tcp::socket& socket = beast::get_lowest_layer(stream).socket();
    beast::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    std::optional<ProgressWatchdog> watchdog;
    watchdog.emplace(socket, NO_PROGRESS_TIMEOUT);
    // The rest of a fast body is usually there already: read first, wait only once it is not.
    // A wake-up that stopped at its bound gives the other connections their turn first.
    for (bool first = true, drained = false; !ec && !refusal && left > 0; first = false) {
        if (drained)
            co_await socket.async_wait(tcp::socket::wait_read, net::redirect_error(net::use_awaitable, ec));
        else if (!first)
            co_await net::post(socket.get_executor(), net::redirect_error(net::use_awaitable, ec));
        drained = false;
        if (ec) break;
        const ChunkPool::Chunk chunk = chunks.take();
        // Bounded, so that one fast client cannot keep its thread from the other connections.
        for (std::size_t handed = 0; handed < MAX_CHUNKS_PER_WAKE && !ec && !drained && !refusal && left > 0;
             ++handed) {
            std::size_t filled = 0;
            while (filled < chunks.chunk_bytes() && left > 0) {
                const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunks.chunk_bytes() - filled, left));
                const std::size_t got = stream.read_some(net::buffer(chunk.get() + filled, wanted), ec);
                if (ec == net::error::would_block) {
                    ec = {};
                    drained = true;
                }
                if (ec || drained) break;
                watchdog->progressed();
                filled += got;
                left -= got;
            }
            // A full chunk, the body's end, or what arrived before a wait or a lost connection.
            if (filled == 0) break;
            refusal = consumer->take({chunk.get(), filled});
            if (!refusal && is_behind(*consumer)) {
                // The consumer's time is not the client's silence: the watch starts again after it.
                watchdog.reset();
                std::optional<BodyRead> ended = co_await catch_up(consumer, live, server);
                if (ended) co_return std::move(*ended);
                watchdog.emplace(socket, NO_PROGRESS_TIMEOUT);
            }
        }
    }
    if (ec) {
        // Cancelled by a stop, which answers the request itself.
        if (ec != net::error::operation_aborted)
            http_logger->warn("{} connection lost while reading the body: {}", client,
                              watchdog->timed_out() ? "no bytes for too long" : ec.message());
        co_return BodyRead{.connection_lost = true};
    }
    co_return BodyRead{.refusal = std::move(refusal)};
}

// Reads a chunked body through the HTTP parser, a chunk at a time.
template <typename Stream>
net::awaitable<BodyRead> read_chunked_body(Stream& stream, beast::flat_buffer& buffer, HeadParser& head,
                                           const std::shared_ptr<BodyConsumer>& consumer, LiveConnection& live,
                                           Server& server, const std::string& client) {
    http::request_parser<http::buffer_body> parser(std::move(head));
    // body_limit(boost::none) is broken in Boost 1.74; the photo itself has no size limit.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Held across waits, unlike the pooled chunks, so kept small: chunked bodies are rare.
    const std::unique_ptr<char[]> chunk(new char[CHUNKED_BODY_BYTES]);
    std::optional<JsonAnswer> refusal;
    while (!refusal && !parser.is_done()) {
        auto& body = parser.get().body();
        body.data = chunk.get();
        body.size = CHUNKED_BODY_BYTES;
        const beast::error_code ec = co_await read_chunk(stream, buffer, parser);
        if (ec && is_parse_error(ec)) {
            http_logger->warn("{} malformed request body: {}", client, ec.message());
            co_return BodyRead{.refusal = error_answer(400, "bad request")};
        }
        if (ec) {
            if (ec != net::error::operation_aborted)
                http_logger->warn("{} connection lost while reading the body: {}", client, ec.message());
            co_return BodyRead{.connection_lost = true};
        }
        refusal = consumer->take({chunk.get(), CHUNKED_BODY_BYTES - body.size});
        if (!refusal && is_behind(*consumer)) {
            std::optional<BodyRead> ended = co_await catch_up(consumer, live, server);
            if (ended) co_return std::move(*ended);
        }
    }
    co_return BodyRead{.refusal = std::move(refusal)};
}

// Streams the body chunk by chunk into the route's consumer.
template <typename Stream>
net::awaitable<BodyRead> read_body(Stream& stream, beast::flat_buffer& buffer, HeadParser& head,
                                   const std::shared_ptr<BodyConsumer>& consumer, LiveConnection& live, Server& server,
                                   const std::string& client) {
    std::optional<JsonAnswer> refusal = consumer->take({});
    // Before the client is told to send the body: a consumer that must first read what it
    // keeps about an upload can still refuse the body unsent.
    if (!refusal && is_behind(*consumer)) {
        std::optional<BodyRead> ended = co_await catch_up(consumer, live, server);
        if (ended) co_return std::move(*ended);
        // The wait was the server's: the writes below get their own time.
        beast::get_lowest_layer(stream).expires_after(NO_PROGRESS_TIMEOUT);
    }
    if (head.is_done()) {
        // No body at all: the consumer still sees it end, and refuses it if it needs one.
        if (!refusal) refusal = consumer->finish();
        co_return BodyRead{.refusal = std::move(refusal)};
    }
    if (refusal) co_return BodyRead{.refusal = std::move(refusal)};
    if (!consumer->resumption_headers.empty()) {
        http::response<http::empty_body> resumable{static_cast<http::status>(104), head.get().version()};
        resumable.reason("Upload Resumption Supported");
        for (const auto& [name, value] : consumer->resumption_headers)
            resumable.set(beast::string_view(name.data(), name.size()), value);
        beast::error_code ec;
        co_await http::async_write(stream, resumable, net::redirect_error(net::use_awaitable, ec));
        if (ec) {
            http_logger->warn("{} connection lost before the body: {}", client, ec.message());
            co_return BodyRead{.connection_lost = true};
        }
    }
    if (beast::iequals(head.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, head.get().version()};
        beast::error_code ec;
        co_await http::async_write(stream, go_on, net::redirect_error(net::use_awaitable, ec));
        if (ec) {
            http_logger->warn("{} connection lost before the body: {}", client, ec.message());
            co_return BodyRead{.connection_lost = true};
        }
    }
    // A body that is not chunked has a length: Beast refuses a request body with neither.
    // Two statements: g++ 12 mishandles co_await inside a conditional expression.
    BodyRead read;
    if (head.chunked())
        read = co_await read_chunked_body(stream, buffer, head, consumer, live, server, client);
    else
        read = co_await read_sized_body(stream, buffer, *head.content_length(), consumer, live, server, client);
    if (!read.refusal && !read.connection_lost) read.refusal = consumer->finish();
    co_return read;
}

// Routes the request, reads its body when the route takes one, and answers it. Nothing when
// the connection was lost mid-request and no answer can be sent.
// `answered_by` learns the route that the request reached.
template <typename Stream>
net::awaitable<std::optional<Reply>> handle(LiveConnection& live, Stream& stream, beast::flat_buffer& buffer,
                                            HeadParser& head, Server& server, const std::string& client,
                                            const Route*& answered_by) {
    const auto& fields = head.get();
    const std::string_view target = std_view(fields.target());
    const Request request{
        .method = std::string(fields.method_string()),
        .path = valid_utf8(percent_decode(target.substr(0, target.find('?')), false)),
        .content_type = std::string(fields[http::field::content_type]),
        .content_length = head.content_length() ? std::optional<std::uint64_t>(*head.content_length()) : std::nullopt,
        .idempotency_key = header_if_sent(fields, "Idempotency-Key"),
        .content_digest = header_if_sent(fields, "Content-Digest"),
        .upload_fields = upload_fields_of(fields),
    };
    _before_any_request(request.method, request.path);

    const Route* route = nullptr;
    std::string allow;
    for (const Route& candidate : server.routes) {
        const bool matches = candidate.below ? request.path.size() > candidate.path.size() &&
                                                   request.path.starts_with(candidate.path)
                                             : candidate.path == request.path;
        if (!matches) continue;
        if (candidate.method == request.method) route = &candidate;
        allow += (allow.empty() ? "" : ", ") + candidate.method;
    }
    // A body nobody reads would be taken for the next request, so such connections end.
    bool close = !head.is_done();
    answered_by = route;
    if (!route && allow.empty()) co_return Reply{.answer = error_answer(404, "not found"), .close = close};
    if (!route) {
        JsonAnswer answer = error_answer(405, "method not allowed");
        answer.headers.emplace_back("Allow", allow);
        co_return Reply{.answer = std::move(answer), .close = close};
    }
    // Two Authorization lines are no credential, whichever of them a proxy would have kept.
    if (!route->bearer_token.empty() &&
        (fields.count(http::field::authorization) != 1 ||
         !carries_bearer_token(std_view(fields[http::field::authorization]), route->bearer_token))) {
        http_logger->warn("{} {} {} refused: no valid bearer token", client, escape_controls(request.method),
                          escape_controls(request.path));
        JsonAnswer answer = error_answer(401, "unauthorized");
        answer.headers.emplace_back("WWW-Authenticate", "Bearer");
        co_return Reply{.answer = std::move(answer), .close = close};
    }

    std::exception_ptr failure;
    std::shared_ptr<BodyConsumer> consumer;
    try {
        if (!route->consume_body) co_return Reply{.answer = route->answer(request), .close = close};
        consumer = std::make_shared<BodyConsumer>(route->consume_body(request));
        BodyRead read = co_await read_body(stream, buffer, head, consumer, live, server, client);
        // Answered by the stop while its body was on its way: the rest of it is not read.
        if (live.gate->closed()) co_return stopping_reply(consumer);
        if (read.connection_lost) {
            if (consumer->cut_short) post_counted(server, [consumer] { consumer->cut_short(); });
            co_return std::nullopt;
        }
        if (read.refusal) co_return Reply{.answer = std::move(*read.refusal), .close = close, .held = consumer};
        close = false;
        // Kept out of the braced initialiser: g++ 12 mishandles co_await inside one.
        std::optional<JsonAnswer> answer = co_await on_disk_pool(consumer, &BodyConsumer::answer, live, server);
        if (!answer) co_return stopping_reply(consumer);
        co_return Reply{.answer = std::move(*answer), .held = consumer};
    } catch (...) {
        failure = std::current_exception();
    }
    co_return Reply{.answer = _handle_unexpected_error(failure), .close = close, .held = consumer};
}

// Writes the answer; returns the write's error.
template <typename Stream>
net::awaitable<beast::error_code> send_reply(Stream& stream, http::response<http::string_body>& response) {
    response.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(NO_PROGRESS_TIMEOUT);
    beast::error_code ec;
    co_await http::async_write(stream, response, net::redirect_error(net::use_awaitable, ec));
    co_return ec;
}

http::response<http::string_body> response_for(Reply& reply, unsigned version, bool keep_alive) {
    http::response<http::string_body> response{static_cast<http::status>(reply.answer.status), version};
    if (!reply.answer.media_type.empty()) response.set(http::field::content_type, reply.answer.media_type);
    for (const auto& [name, value] : reply.answer.headers)
        response.set(beast::string_view(name.data(), name.size()), value);
    response.body() = reply.answer.text ? std::move(*reply.answer.text) : json_text(reply.answer.body);
    response.keep_alive(keep_alive);
    return response;
}

// Ends the connection: sends FIN, then reads and drops whatever the client still sends for a
// moment. Closing with unread bytes would reset the connection, and the client could lose
// the answer (a 400 for a body it is still sending, say). Over TLS, the TLS layer says first
// that the connection ends (close_notify), within the same time.
template <typename Stream>
net::awaitable<void> linger(Stream& stream) {
    beast::tcp_stream& tcp_layer = beast::get_lowest_layer(stream);
    tcp_layer.expires_after(LINGER_TIME);
    beast::error_code ec;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        co_await stream.async_shutdown(net::redirect_error(net::use_awaitable, ec));
        ec = {};
    }
    tcp_layer.socket().shutdown(tcp::socket::shutdown_send, ec);
    char scratch[16 * 1024];
    while (!ec) co_await tcp_layer.async_read_some(net::buffer(scratch), net::redirect_error(net::use_awaitable, ec));
}

// A newly accepted connection, entered in the server's table as waiting for its first request.
// Its close runs on the connection's strand, and only while the table still wants it: not once
// a request has started since it was asked for.
std::shared_ptr<LiveConnection> enter_in_table(tcp::socket socket, Server& server) {
    auto live = std::make_shared<LiveConnection>(std::move(socket));
    auto close = [weak = std::weak_ptr<LiveConnection>(live), executor = live->stream.get_executor()] {
        net::post(executor, [weak] {
            const std::shared_ptr<LiveConnection> connection = weak.lock();
            if (!connection || !close_still_wanted(*connection->slot)) return;
            // Bytes not read yet mean a request that arrived before this server got to it, in
            // a burst of new connections say: the client is not idle, the server is behind.
            beast::error_code ec;
            if (connection->stream.socket().available(ec) > 0 && !ec) {
                mark_waiting(*connection->slot);
                return;
            }
            connection->reclaimed = true;
            connection->stream.close();
        });
    };
    live->slot.emplace(server.connections, std::move(close));
    return live;
}

// Serves the requests of one connection, read through `stream`, until it ends.
template <typename Stream>
net::awaitable<void> serve_requests(std::shared_ptr<LiveConnection> live, Stream& stream, Server& server,
                                    const std::string& client) {
    // The ceiling matters for chunked bodies: Beast bounds neither a chunk's size line with its
    // extensions nor the trailers, and would grow the buffer for as long as a client sends them.
    beast::flat_buffer buffer(READ_BUFFER_BYTES);
    for (;;) {
        // Without room reserved, Beast reads 512 bytes at a time. A body read may have let it go.
        buffer.reserve(READ_BUFFER_BYTES);
        HeadParser head;
        const beast::error_code head_failure = co_await read_head(stream, buffer, head);
        mark_busy(*live->slot);
        // Closed to make room: a head that arrived just then is dropped with the connection,
        // as a client expects of any idle connection that the server closes.
        if (live->reclaimed) co_return;
        const auto started = Clock::now();
        std::optional<InFlight> in_flight;
        in_flight.emplace(server, live);

        std::optional<Reply> reply;
        const Route* answered_by = nullptr;
        std::string method = "-", target = "-";
        unsigned version = 11;
        if (!head_failure) {
            method = std::string(head.get().method_string());
            target = std::string(head.get().target());
            version = head.get().version();
            // Read now: reading the body moves the head out of this parser.
            const bool keep_alive = head.get().keep_alive();
            if (server.refusing) {
                reply = stopping_reply();
            } else {
                reply = co_await handle(*live, stream, buffer, head, server, client, answered_by);
            }
            if (reply && !keep_alive) reply->close = true;
        } else {
            reply = reply_to_failed_head(head_failure, head, client);
        }
        if (!reply) co_return;
        // Past this point the answer goes out whatever the stop does; if the stop came first,
        // its answer goes instead.
        if (!live->gate->pass()) reply = stopping_reply(reply->held);
        if (reply->stopping)
            http_logger->warn("{} {} {} answered 503: the server is stopping", client, escape_controls(method),
                              escape_controls(target));

        auto response = response_for(*reply, version, !reply->close && !server.stopping);
        if (method == "HEAD") response.body().clear();  // the head of what GET would send, no more
        live->sending = true;
        const beast::error_code send_failure = co_await send_reply(stream, response);
        live->sending = false;
        if (send_failure) {
            http_logger->warn("{} connection lost while answering: {}", client, send_failure.message());
            co_return;
        }
        const std::chrono::duration<double, std::milli> elapsed = Clock::now() - started;
        if (answered_by && answered_by->on_answered)
            answered_by->on_answered(reply->answer.status, Clock::now() - started);
        http_logger->info("{} {} {} {} {} {:.1f}ms", client, escape_controls(method), escape_controls(target),
                          reply->answer.status, response.body().size(), elapsed.count());
        reply->held.reset();  // answered: the upload is no longer in progress
        if (!response.keep_alive()) {
            in_flight.reset();  // answered: a stop need not wait for the lingering close
            co_await linger(stream);
            co_return;
        }
        mark_waiting(*live->slot);
    }
}

// A TLS connection first completes its handshake, under the same timeout as a request's head
// and as reclaimable as any idle connection; one that fails it gets nothing more.
net::awaitable<void> serve_connection(std::shared_ptr<LiveConnection> live, Server& server) {
    beast::error_code ec;
    const std::string client = live->stream.socket().remote_endpoint(ec).address().to_string();
    if (!live->tls) co_return co_await serve_requests(live, live->stream, server, client);
    live->stream.expires_after(NO_PROGRESS_TIMEOUT);
    co_await live->tls->async_handshake(net::ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
    if (live->reclaimed) co_return;
    if (ec) {
        // A client that goes away or stays silent (a port probe, say) ends its connection
        // normally, as before a plain request.
        if (ec != net::ssl::error::stream_truncated && ec != net::error::eof && ec != beast::error::timeout &&
            ec != net::error::connection_reset && ec != net::error::operation_aborted)
            http_logger->warn("{} TLS handshake failed: {}", client, ec.message());
        co_return;
    }
    co_await serve_requests(live, *live->tls, server, client);
}

void log_if_failed(std::exception_ptr failure) {
    if (failure) log_failure(*http_logger, "Connection failed", failure);
}

net::awaitable<void> accept_connections(net::io_context& io, tcp::acceptor& acceptor, Server& server) {
    ProblemCount failures, reclaims;
    net::steady_timer pause(acceptor.get_executor());
    for (;;) {
        beast::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(net::make_strand(io),
                                                            net::redirect_error(net::use_awaitable, ec));
        if (!acceptor.is_open()) co_return;
        if (ec) {
            count_accept_failure();
            if (const auto count = failures.count_one())
                http_logger->warn("accept failed: {} ({} failures since the last such line)", ec.message(), count);
            // Out of file descriptors, say: give connections time to close instead of spinning.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
            continue;
        }
        // Room is made once a new connection is there to take it. When every connection has a
        // request in progress, this one waits, and nothing else is accepted, until one ends.
        Room room;
        while ((room = make_room(server.connections)) == Room::none) {
            pause.expires_after(FULL_PAUSE);
            co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
            if (!acceptor.is_open()) co_return;
        }
        if (room == Room::made) {
            count_connection_reclaimed();
            if (const auto count = reclaims.count_one())
                http_logger->warn("connection limit of {} reached: {} idle connections closed to make room",
                                  server.connections.max_open, count);
        }
        // Entered here rather than in the connection's own coroutine, so that the next
        // make_room already counts it.
        auto live = enter_in_table(std::move(socket), server);
        if (server.tls) {
            // TLS sends small records one after another (the session tickets, then the answer):
            // Nagle's algorithm would hold each back until the last was acknowledged.
            beast::error_code ignored;
            live->stream.socket().set_option(tcp::no_delay(true), ignored);
            live->tls_context = server.tls->current();
            live->tls = std::make_unique<TlsStream>(live->stream, *live->tls_context);
        }
        const auto executor = live->stream.get_executor();
        net::co_spawn(executor, serve_connection(std::move(live), server), log_if_failed);
    }
}

// A certificate running out is said in the log each day (TlsContext says it at most daily),
// with the certificate served by then.
net::awaitable<void> watch_certificate_expiry(TlsContext& tls) {
    net::steady_timer timer(co_await net::this_coro::executor);
    for (beast::error_code ec; !ec;) {
        tls.current();
        tls.check_expiry(std::chrono::system_clock::now());
        timer.expires_after(CERTIFICATE_EXPIRY_LOOK);
        co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
}

// Waits, polling, until `done` or the deadline; returns done().
template <typename Done>
bool wait_until(Clock::time_point deadline, Done done) {
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

}  // namespace

void _before_any_request(const std::string& method, const std::string& decoded_path) {
    // The path is outside text: escaped, it can never forge a line of the log.
    logger->info("{} {}", escape_controls(method), escape_controls(decoded_path));
}

JsonAnswer _handle_unexpected_error(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const StoreUnavailable& unavailable) {
        // Nothing was stored, and the store may be back in a moment: the device retries.
        if (!unavailable.repeated) log_failure(*logger, "Store unavailable", failure);
        return {503,
                {{"error", "store_unavailable"}, {"message", "The photo store cannot be reached; try again later."}},
                {{"Retry-After", STORE_RETRY_AFTER_SECONDS}}};
    } catch (...) {
        log_failure(*logger, "Unhandled server error", failure);
    }
    return {500, {{"error", "server_error"}, {"message", "An unexpected server error occurred."}}};
}

JsonAnswer health(const Request&) { return {200, {{"status", "ok"}}}; }

JsonAnswer ready(const Readiness& readiness) {
    const ReadyAnswer answer = ready_answer(readiness, Clock::now());
    if (answer.ready) return {200, {{"status", "ready"}}};
    return {503, {{"status", "not_ready"}, {"reason", answer.reason}, {"message", answer.message}}};
}

JsonAnswer metrics(Readiness& readiness) {
    std::optional<std::uint64_t> free_bytes;
    ProcessStats process;
    {
        const std::lock_guard<std::mutex> hold(readiness.figures_lock);
        free_bytes = readiness.free_bytes;
        process = readiness.process;
    }
    return {.status = 200, .text = metrics_text(free_bytes, process), .media_type = METRICS_CONTENT_TYPE};
}

std::size_t connection_limit(std::uint64_t open_file_limit, std::size_t store_descriptors) {
    if (open_file_limit == 0) return CONNECTIONS_WITHOUT_LIMIT;
    // Each connection may hold a second descriptor: the file its upload is received into.
    const std::uint64_t kept = RESERVED_DESCRIPTORS + store_descriptors;
    const std::uint64_t room = open_file_limit > kept ? open_file_limit - kept : 0;
    return static_cast<std::size_t>(std::max<std::uint64_t>(MIN_CONNECTIONS, room / 2));
}

// The parts in the order they are destroyed in reverse: the io_context, whose pending
// coroutines refer to the server and the routes, goes before them; the disk pool is joined
// before the io_context goes, since its work posts back to the connections' strands.
struct HttpServer::Parts {
    Parts(std::vector<Route> r, std::size_t max_connections, std::size_t answer_threads, std::shared_ptr<TlsContext> tls,
          std::size_t network_threads)
        : routes(std::move(r)),
          disk_pool(std::max<std::size_t>(1, answer_threads)),
          server{routes, disk_pool, std::move(tls)},
          thread_count(network_threads > 0 ? static_cast<int>(network_threads)
                                           : static_cast<int>(std::max(2u, std::thread::hardware_concurrency()))) {
        server.connections.max_open = std::max<std::size_t>(1, max_connections);
        server.connections.reclaim_grace = RECLAIM_GRACE;
    }

    const std::vector<Route> routes;
    net::thread_pool disk_pool;
    Server server;
    const int thread_count;
    net::io_context io{thread_count};
    // On a strand: the stop closes it while the accept loop may be waiting on it.
    tcp::acceptor acceptor{net::make_strand(io)};
    std::vector<std::thread> runners;
    std::mutex runners_lock;
    std::condition_variable runner_ended;
    int runners_running = 0;
    bool network_stopped = false;
    bool pool_stopped = false;
};

HttpServer::HttpServer(std::vector<Route> routes, std::int64_t port, std::size_t max_connections,
                       std::size_t answer_threads, std::shared_ptr<TlsContext> tls, std::size_t network_threads)
    : parts_(std::make_unique<Parts>(std::move(routes), max_connections, answer_threads, std::move(tls),
                                     network_threads)) {
    if (port < 0 || port > 65535) throw std::out_of_range("port " + std::to_string(port) + " is outside 0-65535");
    Parts& p = *parts_;
    const tcp::endpoint endpoint(net::ip::make_address_v4("0.0.0.0"), static_cast<unsigned short>(port));
    p.acceptor.open(endpoint.protocol());
    if (REUSE_ADDRESS_IS_SAFE) p.acceptor.set_option(net::socket_base::reuse_address(true));
    p.acceptor.bind(endpoint);
    p.acceptor.listen(net::socket_base::max_listen_connections);
    net::co_spawn(p.acceptor.get_executor(), accept_connections(p.io, p.acceptor, p.server), log_if_failed);
    if (p.server.tls) net::co_spawn(p.io, watch_certificate_expiry(*p.server.tls), log_if_failed);
    p.runners_running = p.thread_count;
    for (int i = 0; i < p.thread_count; ++i)
        p.runners.emplace_back([&p] {
            p.io.run();
            const std::lock_guard<std::mutex> hold(p.runners_lock);
            --p.runners_running;
            p.runner_ended.notify_all();
        });
}

HttpServer::~HttpServer() {
    Parts& p = *parts_;
    if (!p.network_stopped) p.io.stop();
    for (auto& runner : p.runners)
        if (runner.joinable()) runner.join();
    if (!p.pool_stopped) p.disk_pool.join();
}

std::uint16_t HttpServer::port() const { return parts_->acceptor.local_endpoint().port(); }

void HttpServer::run_on_disk_pool(std::function<void()> work) {
    post_counted(parts_->server, [work = std::move(work)] {
        try {
            work();
        } catch (...) {
            log_failure(*logger, "Work on the disk pool failed", std::current_exception());
        }
    });
}

bool HttpServer::disk_pool_responsive(Clock::duration bound) {
    Server& server = parts_->server;
    const auto now = Clock::now();
    if (server.pool_probe_waiting)
        return now - server.pool_probe_queued.load() <= bound || now - server.pool_progress.load() <= bound;
    server.pool_probe_queued = now;
    server.pool_probe_waiting = true;
    post_counted(server, [&server] { server.pool_probe_waiting = false; });
    return true;
}

void HttpServer::stop_accepting() {
    Parts& p = *parts_;
    p.server.stopping = true;
    net::post(p.acceptor.get_executor(), [&p] {
        beast::error_code ignored;
        p.acceptor.close(ignored);
    });
}

bool HttpServer::wait_idle(Clock::time_point deadline) {
    return wait_until(deadline, [this] { return parts_->server.requests_in_flight == 0; });
}

std::size_t HttpServer::refuse_unfinished() {
    Server& server = parts_->server;
    server.refusing = true;
    std::size_t refused = 0;
    const std::lock_guard<std::mutex> hold(server.in_flight_lock);
    for (const std::shared_ptr<LiveConnection>& live : server.in_flight) {
        if (!live->gate->close()) continue;
        ++refused;
        // Wakes the request wherever it waits: for its body, or for its answer from the disk pool.
        net::post(live->stream.get_executor(), [live, gate = live->gate] {
            // That request has ended since, or its answer (perhaps this 503) is on its way.
            if (live->gate != gate || live->sending) return;
            beast::error_code ignored;
            live->stream.socket().cancel(ignored);
            if (live->pool_wait) live->pool_wait->cancel();
        });
    }
    return refused;
}

int HttpServer::requests_in_flight() const { return parts_->server.requests_in_flight; }

bool HttpServer::stop_network(Clock::time_point deadline) {
    Parts& p = *parts_;
    p.io.stop();
    std::unique_lock<std::mutex> hold(p.runners_lock);
    if (!p.runner_ended.wait_until(hold, deadline, [&p] { return p.runners_running == 0; })) return false;
    hold.unlock();
    for (auto& runner : p.runners) runner.join();
    p.network_stopped = true;
    return true;
}

bool HttpServer::stop_disk_pool(Clock::time_point deadline) {
    Parts& p = *parts_;
    if (!wait_until(deadline, [&p] { return p.server.pool_busy == 0; })) return false;
    p.disk_pool.join();
    p.pool_stopped = true;
    return true;
}

struct StopSignals::Watch {
    net::io_context io{1};
    net::signal_set signals{io};
    std::function<void(int)> on_signal;
    int count = 0;
    std::thread thread;

    void wait() {
        signals.async_wait([this](const beast::error_code& ec, int) {
            if (ec) return;
            on_signal(++count);
            wait();
        });
    }
};

StopSignals::StopSignals(std::function<void(int)> on_signal) : watch_(std::make_unique<Watch>()) {
    watch_->on_signal = std::move(on_signal);
    for (const int signal : stop_signals()) watch_->signals.add(signal);
    watch_->wait();
    watch_->thread = std::thread([this] { watch_->io.run(); });
}

StopSignals::~StopSignals() {
    watch_->io.stop();
    watch_->thread.join();
}

}  // namespace mirrovane
