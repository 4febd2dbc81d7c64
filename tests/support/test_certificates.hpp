/*
 * Builds X.509 certificates in memory. Constructing the authority generates a P-256 key and a
 * self-signed CA certificate; each later call to issue makes a fresh key and a server certificate
 * signed with the authority's key. Both paths share the helpers that fill in the basic fields, add
 * extensions and turn OpenSSL objects into PEM text. Signing has to come last, because the
 * signature covers the fields and extensions set before it.
 */
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace mirrovane::testing {

// A certificate and its key, as PEM text.
struct PemPair {
    std::string certificate;
    std::string key;
};

// A certificate authority made for one test, issuing server certificates for 127.0.0.1 and
// localhost with the OpenSSL API, so that the same test runs on Linux and as a Windows program.
class TestAuthority {
public:
    TestAuthority() : key_(new_key()), certificate_(X509_new(), X509_free) {
        X509* ca = certificate_.get();
        fill(ca, "Mirrovane test CA", 1, std::chrono::hours{-1}, std::chrono::days{3650});
        // The issuer equals the subject and the key signs its own certificate, which makes this a
        // root that clients can be told to trust.
        X509_set_issuer_name(ca, X509_get_subject_name(ca));
        X509_set_pubkey(ca, key_.get());
        extend(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
        extend(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
        if (X509_sign(ca, key_.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test CA");
    }

    std::string certificate() const { return to_pem(certificate_.get()); }

    // A server certificate valid from now + from for lifetime, with this serial number; the
    // file text holds the certificate and then the authority's, as a chain file does.
    PemPair issue(const std::string& name, long serial, std::chrono::seconds from = std::chrono::hours{-1},
                  std::chrono::seconds lifetime = std::chrono::days{365}) const {
        const Key key = new_key();
        const std::unique_ptr<X509, decltype(&X509_free)> made(X509_new(), X509_free);
        X509* server = made.get();
        fill(server, name, serial, from, lifetime);
        X509_set_issuer_name(server, X509_get_subject_name(certificate_.get()));
        X509_set_pubkey(server, key.get());
        // Clients compare the address or host they connected to with these entries, so the common
        // name in name serves as a label.
        extend(certificate_.get(), server, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        extend(certificate_.get(), server, NID_ext_key_usage, "serverAuth");
        if (X509_sign(server, key_.get(), EVP_sha256()) == 0) throw std::runtime_error("cannot sign " + name);
        return {to_pem(server) + certificate(), key_pem(key.get())};
    }

private:
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

    static Key new_key() {
        Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        if (!key) throw std::runtime_error("cannot make a test key");
        return key;
    }

    static void fill(X509* certificate, const std::string& name, long serial, std::chrono::seconds from,
                     std::chrono::seconds lifetime) {
        // The version field counts from zero: 2 means X.509 v3, the version that has extensions.
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
        // Both ends are offsets in seconds from now. With issue's defaults the start is -3600 and
        // the end -3600 + 31536000 = 31532400, so the certificate is already valid when made; a
        // negative sum gives one that has expired.
        X509_gmtime_adj(X509_getm_notBefore(certificate), static_cast<long>(from.count()));
        X509_gmtime_adj(X509_getm_notAfter(certificate), static_cast<long>((from + lifetime).count()));
        X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    }

    static void extend(X509* issuer, X509* subject, int nid, const char* value) {
        X509V3_CTX context;
        X509V3_set_ctx(&context, issuer, subject, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (!extension || X509_add_ext(subject, extension, -1) != 1) throw std::runtime_error("cannot add an extension");
        // X509_add_ext stores a copy, so this function still owns the extension it made.
        X509_EXTENSION_free(extension);
    }

    template <typename Write>
    static std::string write_pem(Write write) {
        const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        if (!bio || write(bio.get()) != 1) throw std::runtime_error("cannot write PEM");
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        // The bytes belong to the BIO and carry no terminator, so they are copied by length before
        // bio is freed on return.
        return {data, static_cast<std::size_t>(length)};
    }
    static std::string to_pem(X509* certificate) {
        return write_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
    }
    static std::string key_pem(EVP_PKEY* key) {
        // Without a cipher or passphrase the key is written unencrypted, so it can be loaded
        // without a prompt.
        return write_pem(
            [&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
    }

    Key key_;
    std::unique_ptr<X509, decltype(&X509_free)> certificate_;
};

}  // namespace mirrovane::testing
