#include "web/tls_context.hpp"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "logsetup/logsetup.hpp"
#include "platform/os.hpp"

namespace mirrovane {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;
using std::chrono::system_clock;

// Mozilla's "intermediate" server profile (version 5.7).
constexpr char TLS12_CIPHERS[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr char TLS13_SUITES[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr char GROUPS[] = "X25519:prime256v1:secp384r1";
// The protocol list in ALPN's wire form: one length byte, then the name.
constexpr unsigned char HTTP_1_1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

struct LoadedPair {
    std::shared_ptr<ssl::context> context;
    system_clock::time_point not_after;
};

// OpenSSL's reason for the last failure, without the queue it leaves behind.
std::string openssl_reason() {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason ? reason : "unknown OpenSSL error";
}

std::string read_pem(const fs::path& path, const char* what) {
    std::error_code error;
    static_cast<void>(fs::file_size(path, error));
    if (error) throw std::runtime_error("Cannot read the TLS " + std::string(what) + " file " + to_utf8(path) + ": " + error.message());
    std::ifstream in(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in && !in.eof()) throw std::runtime_error("Cannot read the TLS " + std::string(what) + " file " + to_utf8(path));
    return text;
}

// Lets a client that offers http/1.1 have it; one that offers only other protocols goes on
// without ALPN rather than being refused, as HTTP/1.1 is what it gets over plain TCP too.
int select_http_1_1(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                    unsigned int offered_length, void*) {
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_length, HTTP_1_1, sizeof HTTP_1_1, offered, offered_length) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

std::shared_ptr<ssl::context> make_server_context() {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    // These fail only for a name this OpenSSL does not know, which is a build problem.
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, TLS12_CIPHERS) != 1 || SSL_CTX_set_ciphersuites(native, TLS13_SUITES) != 1 ||
        SSL_CTX_set1_groups_list(native, GROUPS) != 1 || SSL_CTX_set_dh_auto(native, 1) != 1)
        throw std::runtime_error("Cannot set up TLS: " + openssl_reason());
    // Every suite on the list is strong, so the client may pick the one its hardware runs fastest.
    SSL_CTX_clear_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_alpn_select_cb(native, select_http_1_1, nullptr);
    return context;
}

system_clock::time_point not_after_of(SSL_CTX* native) {
    std::tm expiry{};
    const X509* certificate = SSL_CTX_get0_certificate(native);
    if (!certificate || ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &expiry) != 1)
        throw std::runtime_error("Cannot read the TLS certificate's expiry: " + openssl_reason());
    using namespace std::chrono;
    const sys_days day = year{expiry.tm_year + 1900} / month{static_cast<unsigned>(expiry.tm_mon + 1)} /
                         static_cast<unsigned>(expiry.tm_mday);
    return day + hours{expiry.tm_hour} + minutes{expiry.tm_min} + seconds{expiry.tm_sec};
}

LoadedPair load_pair(const TlsFiles& files) {
    const std::string certificate = read_pem(files.certificate, "certificate");
    const std::string key_text = read_pem(files.key, "key");
    std::shared_ptr<ssl::context> context = make_server_context();
    boost::system::error_code error;
    context->use_certificate_chain(net::buffer(certificate), error);
    if (error)
        throw std::runtime_error("Cannot load the TLS certificate from " + to_utf8(files.certificate) + ": " +
                                 error.message());

    // The key is read on its own first, so that a broken file and a key of another
    // certificate get different messages.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())),
                                                  BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("Cannot load the TLS key from " + to_utf8(files.key) + ": " + openssl_reason());
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
        ERR_clear_error();
        throw std::runtime_error("The TLS key in " + to_utf8(files.key) + " does not belong to the certificate in " +
                                 to_utf8(files.certificate));
    }
    return {std::move(context), not_after_of(native)};
}

std::string utc_text(system_clock::time_point moment) {
    using namespace std::chrono;
    const sys_days day = floor<days>(moment);
    const year_month_day date{day};
    const hh_mm_ss time{floor<seconds>(moment - day)};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d UTC", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()));
    return text;
}

}  // namespace

TlsContext::TlsContext(TlsFiles files, std::chrono::steady_clock::duration look_interval)
    : files_(std::move(files)), look_interval_(look_interval) {
    loaded_ = stamp_files();
    LoadedPair pair = load_pair(files_);
    context_ = std::move(pair.context);
    not_after_ = pair.not_after;
    next_look_ = std::chrono::steady_clock::now() + look_interval_;
    logger->info("TLS certificate loaded from {}, valid until {}", to_utf8(files_.certificate), utc_text(not_after_));
    warn_if_expiring(system_clock::now());
}

TlsContext::~TlsContext() = default;

std::shared_ptr<ssl::context> TlsContext::current() {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto now = std::chrono::steady_clock::now();
    if (now < next_look_) return context_;
    next_look_ = now + look_interval_;
    // Stamped before reading: a file written between the two is read again at the next look.
    const PairStamp stamp = stamp_files();
    if (stamp == loaded_ || stamp == refused_) return context_;
    try {
        LoadedPair pair = load_pair(files_);
        context_ = std::move(pair.context);
        not_after_ = pair.not_after;
        loaded_ = stamp;
        refused_.reset();
        warned_at_.reset();
        logger->info("TLS certificate loaded again from {}, valid until {}", to_utf8(files_.certificate),
                     utc_text(not_after_));
        warn_if_expiring(system_clock::now());
    } catch (const std::exception& failure) {
        // Swallowed on purpose: a renewal may have written one file of the two so far, and a
        // server that goes on with its old pair is better than one that stops answering.
        refused_ = stamp;
        logger->error("TLS certificate not replaced, still serving the one loaded before: {}", failure.what());
    }
    return context_;
}

void TlsContext::check_expiry(system_clock::time_point now) {
    const std::lock_guard<std::mutex> hold(lock_);
    warn_if_expiring(now);
}

TlsContext::PairStamp TlsContext::stamp_files() const {
    const auto stamp = [](const fs::path& path) -> std::optional<FileStamp> {
        std::error_code error;
        FileStamp found{.modified = fs::last_write_time(path, error)};
        if (error) return std::nullopt;
        found.size = fs::file_size(path, error);
        if (error) return std::nullopt;
        return found;
    };
    return {stamp(files_.certificate), stamp(files_.key)};
}

void TlsContext::warn_if_expiring(system_clock::time_point now) {
    if (not_after_ - now > TLS_EXPIRY_WARNING_AHEAD) return;
    if (warned_at_ && now - *warned_at_ < std::chrono::hours{24}) return;
    warned_at_ = now;
    if (not_after_ <= now)
        logger->warn("The TLS certificate in {} expired on {}", to_utf8(files_.certificate), utc_text(not_after_));
    else
        logger->warn("The TLS certificate in {} expires on {}, in {} days", to_utf8(files_.certificate),
                     utc_text(not_after_), std::chrono::floor<std::chrono::days>(not_after_ - now).count());
}

}  // namespace mirrovane
