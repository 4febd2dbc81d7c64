#include "web/tls_context.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <spdlog/sinks/base_sink.h>

#include "logsetup/logsetup.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certificates.hpp"

namespace mirrovane {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using net::ip::tcp;
using namespace std::chrono_literals;
using testing::PemPair;
using testing::TestAuthority;
using testing::write_file;

// The application logger's records while a test runs.
class LogRecords : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> at(spdlog::level::level_enum level) {
        const std::lock_guard<std::mutex> hold(mutex_);
        std::vector<std::string> found;
        for (const auto& [record_level, text] : records_)
            if (record_level == level) found.push_back(text);
        return found;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        records_.emplace_back(message.level, std::string(message.payload.data(), message.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> records_;
};

// What a client verifying against the test CA saw of one handshake.
struct Handshake {
    bool ok = false;
    std::string alpn;
    long serial = -1;
};

struct ClientOffer {
    std::string alpn;  // in ALPN's wire form; empty offers none
    int max_version = TLS1_3_VERSION;
};

Handshake handshake(ssl::context& server_context, const std::string& ca, const ClientOffer& offer = {}) {
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    std::thread server([&] {
        tcp::socket socket(io);
        acceptor.accept(socket);
        ssl::stream<tcp::socket&> stream(socket, server_context);
        boost::system::error_code ignored;  // the client's side says what happened
        stream.handshake(ssl::stream_base::server, ignored);
    });

    ssl::context client(ssl::context::tls_client);
    client.add_certificate_authority(net::buffer(ca));
    client.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_max_proto_version(client.native_handle(), offer.max_version);
    // OpenSSL 3 clients refuse TLS 1.1 themselves unless told to allow it: only the server
    // should be the one saying no here.
    if (offer.max_version < TLS1_2_VERSION) {
        SSL_CTX_set_min_proto_version(client.native_handle(), offer.max_version);
        SSL_CTX_set_cipher_list(client.native_handle(), "DEFAULT:@SECLEVEL=0");
    }
    tcp::socket socket(io);
    socket.connect(acceptor.local_endpoint());
    ssl::stream<tcp::socket&> stream(socket, client);
    stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    if (!offer.alpn.empty())
        SSL_set_alpn_protos(stream.native_handle(), reinterpret_cast<const unsigned char*>(offer.alpn.data()),
                            static_cast<unsigned>(offer.alpn.size()));
    boost::system::error_code error;
    stream.handshake(ssl::stream_base::client, error);

    Handshake seen{.ok = !error};
    if (seen.ok) {
        const unsigned char* alpn = nullptr;
        unsigned alpn_length = 0;
        SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpn_length);
        seen.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_length);
        X509* peer = SSL_get1_peer_certificate(stream.native_handle());
        seen.serial = ASN1_INTEGER_get(X509_get0_serialNumber(peer));
        X509_free(peer);
    }
    socket.close();
    server.join();
    return seen;
}

class TlsContextTest : public ::testing::Test {
public:
    TlsContextTest() { logger->sinks().push_back(log); }
    ~TlsContextTest() override { forget_log(); }

    // Starts a new record of the log, for the next case of a table.
    void fresh_log() {
        forget_log();
        log = std::make_shared<LogRecords>();
        logger->sinks().push_back(log);
    }

    // Writes the pair's files, each with a modification time later than any before, as files
    // written seconds apart by a renewal job have.
    void write_pair(const PemPair& pair) {
        write_certificate(pair.certificate);
        write_key(pair.key);
    }
    void write_certificate(const std::string& text) { write_stamped(files.certificate, text); }
    void write_key(const std::string& text) { write_stamped(files.key, text); }

    long served_serial(TlsContext& tls) { return handshake(*tls.current(), authority.certificate()).serial; }

    testing::TempDir dir;
    TlsFiles files{dir.path / "fullchain.pem", dir.path / "privkey.pem"};
    TestAuthority authority;
    std::shared_ptr<LogRecords> log = std::make_shared<LogRecords>();

private:
    void forget_log() {
        auto& sinks = logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), log), sinks.end());
    }
    void write_stamped(const std::filesystem::path& path, const std::string& text) {
        write_file(path, text);
        std::filesystem::last_write_time(path, stamp_ += 1s);
    }
    std::filesystem::file_time_type stamp_ = std::filesystem::file_time_type::clock::now();
};

TEST_F(TlsContextTest, HandshakeVerifiesAgainstTheCaAndOffersOnlyHttp11AndModernTls) {
    write_pair(authority.issue("server", 7));
    TlsContext tls(files);
    const struct {
        const char* name;
        ClientOffer offer;
        bool ok;
        const char* alpn;
    } cases[] = {
        {"http/1.1 offered", {.alpn = "\x08http/1.1"}, true, "http/1.1"},
        {"h2 first, then http/1.1", {.alpn = std::string("\x02h2\x08http/1.1")}, true, "http/1.1"},
        {"only h2: no ALPN, still served", {.alpn = "\x02h2"}, true, ""},
        {"no ALPN", {}, true, ""},
        {"TLS 1.2 at most", {.alpn = "\x08http/1.1", .max_version = TLS1_2_VERSION}, true, "http/1.1"},
        {"TLS 1.1 at most: refused", {.max_version = TLS1_1_VERSION}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Handshake seen = handshake(*tls.current(), authority.certificate(), c.offer);
        EXPECT_EQ(seen.ok, c.ok);
        EXPECT_EQ(seen.alpn, c.alpn);
        if (c.ok) {
            EXPECT_EQ(seen.serial, 7);
        }
    }
}

TEST_F(TlsContextTest, ReplacedPairIsServedToNewConnectionsWhileOpenOnesKeepTheOld) {
    write_pair(authority.issue("first", 1));
    TlsContext tls(files, 0s);
    const std::shared_ptr<ssl::context> open_connection = tls.current();

    write_pair(authority.issue("second", 2));
    EXPECT_EQ(served_serial(tls), 2);
    EXPECT_EQ(handshake(*open_connection, authority.certificate()).serial, 1);
    EXPECT_TRUE(log->at(spdlog::level::err).empty());
}

TEST_F(TlsContextTest, FilesAreLookedAtOncePerInterval) {
    write_pair(authority.issue("first", 1));
    TlsContext tls(files, 1h);
    write_pair(authority.issue("second", 2));
    EXPECT_EQ(served_serial(tls), 1);
}

TEST_F(TlsContextTest, ABadReplacementKeepsTheOldPairAndIsLoggedOnce) {
    const struct {
        const char* name;
        void (*spoil)(TlsContextTest& test);
        const char* reason;
    } cases[] = {
        {"key of another certificate",
         [](TlsContextTest& t) { t.write_key(t.authority.issue("other", 9).key); }, "does not belong"},
        {"certificate not PEM", [](TlsContextTest& t) { t.write_certificate("not a certificate\n"); },
         "fullchain.pem"},
        {"key not PEM", [](TlsContextTest& t) { t.write_key("-----BEGIN PRIVATE KEY-----\nAAAA\n"); }, "privkey.pem"},
        {"key removed", [](TlsContextTest& t) { std::filesystem::remove(t.files.key); }, "privkey.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_pair(authority.issue("good", 1));
        fresh_log();
        TlsContext tls(files, 0s);
        c.spoil(*this);
        EXPECT_EQ(served_serial(tls), 1);
        EXPECT_EQ(served_serial(tls), 1);
        const std::vector<std::string> errors = log->at(spdlog::level::err);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
    }
}

TEST_F(TlsContextTest, RenewalWritingCertificateThenKeyServesTheNewPairOnceBothAreWritten) {
    write_pair(authority.issue("old", 1));
    TlsContext tls(files, 0s);
    const PemPair renewed = authority.issue("renewed", 2);

    write_certificate(renewed.certificate);
    EXPECT_EQ(served_serial(tls), 1);
    write_key(renewed.key);
    EXPECT_EQ(served_serial(tls), 2);
    // The half-written state was one change: reported once, and not again once it passed.
    EXPECT_EQ(log->at(spdlog::level::err).size(), 1u);
    EXPECT_EQ(served_serial(tls), 2);
    EXPECT_EQ(log->at(spdlog::level::err).size(), 1u);
}

TEST_F(TlsContextTest, ExpiryIsWarnedAtLoadAndThenDaily) {
    const auto now = std::chrono::system_clock::now();
    const struct {
        const char* name;
        std::chrono::seconds from, lifetime;
        const char* at_load;  // the warning's telling words, or nullptr for none
        std::vector<std::pair<std::chrono::hours, bool>> checks;  // hours after load, warned then
    } cases[] = {
        {"expired 20 days ago", -30 * 24h, 10 * 24h, "expired on", {{1h, false}, {25h, true}, {26h, false}}},
        {"expires in 5 days", -1h, 5 * 24h + 1h, "expires on", {{23h, false}, {25h, true}, {48h, false}, {50h, true}}},
        {"valid for a year", -1h, 365 * 24h + 1h, nullptr, {{24h, false}, {340 * 24h, false}, {352 * 24h, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_log();
        write_pair(authority.issue("server", 3, c.from, c.lifetime));
        TlsContext tls(files);
        std::vector<std::string> warnings = log->at(spdlog::level::warn);
        if (c.at_load) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(c.at_load), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find("fullchain.pem"), std::string::npos) << warnings[0];
        } else {
            EXPECT_TRUE(warnings.empty());
        }
        for (const auto& [after, warned] : c.checks) {
            SCOPED_TRACE(after.count());
            const std::size_t before = log->at(spdlog::level::warn).size();
            tls.check_expiry(now + after);
            EXPECT_EQ(log->at(spdlog::level::warn).size(), before + (warned ? 1 : 0));
        }
    }
}

TEST_F(TlsContextTest, StartUpRefusesAPairThatDoesNotLoadNamingTheFile) {
    const PemPair good = authority.issue("server", 1);
    const struct {
        const char* name;
        std::string certificate, key;  // empty: the file is not there
        const char* message;
    } cases[] = {
        {"certificate missing", "", good.key, "Cannot read the TLS certificate file"},
        {"key missing", good.certificate, "", "Cannot read the TLS key file"},
        {"certificate not PEM", "garbage\n", good.key, "Cannot load the TLS certificate from"},
        {"key not PEM", good.certificate, "garbage\n", "Cannot load the TLS key from"},
        {"key of another certificate", good.certificate, authority.issue("other", 2).key,
         "does not belong to the certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(files.certificate);
        std::filesystem::remove(files.key);
        if (!c.certificate.empty()) write_certificate(c.certificate);
        if (!c.key.empty()) write_key(c.key);
        try {
            TlsContext tls(files);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& failure) {
            const std::string message = failure.what();
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
            const bool names_a_file = message.find("fullchain.pem") != std::string::npos ||
                                      message.find("privkey.pem") != std::string::npos;
            EXPECT_TRUE(names_a_file) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace mirrovane
