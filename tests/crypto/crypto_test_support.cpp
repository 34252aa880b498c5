/*
 * Makes throwaway EC and RSA keys through OpenSSL, issues certificates over them and encodes both
 * for tests, with small file and time helpers beside them. Keys and certificates come back as
 * owning handles, whose raw pointers callers pass on to the encoders. The PEM writers fill a
 * memory BIO that drain copies into a string. An OpenSSL failure leaves through fail_setup, which
 * appends the library's error text to the name of the step.
 */
#include "crypto_test_support.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

namespace tarnwick::testkeys {
namespace {

[[noreturn]] void fail_setup(std::string_view what) {
    throw std::runtime_error(std::string(what) + ": " + crypto::openssl_error_text());
}

// The pointer from BIO_get_mem_data refers to the BIO's own buffer, so the bytes are copied out
// before the caller's BioPtr frees it.
std::string drain(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

crypto::EvpPkeyPtr ec_key(const char* curve) {
    crypto::EvpPkeyPtr key(EVP_EC_gen(curve));
    if (!key) fail_setup("EC key generation");
    return key;
}

crypto::EvpPkeyPtr rsa_key(unsigned bits) {
    crypto::EvpPkeyPtr key(EVP_RSA_gen(bits));
    if (!key) fail_setup("RSA key generation");
    return key;
}

std::string traditional_pem(EVP_PKEY* key) {
    crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail_setup("traditional PEM");
    }
    return drain(bio.get());
}

std::string pkcs8_pem(EVP_PKEY* key) {
    crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail_setup("PKCS#8 PEM");
    }
    return drain(bio.get());
}

crypto::X509Ptr issue(EVP_PKEY* subject_key, std::string_view common_name, X509* issuer, EVP_PKEY* issuer_key,
                      bool authority) {
    // Shared by the whole process and atomic, so certificates get 1, 2, 3 and so on, even when
    // issued from several threads.
    static std::atomic<long> serial{1};
    crypto::X509Ptr certificate(X509_new());
    if (!certificate) fail_setup("X509_new");
    const std::string cn(common_name);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // The chain stops at the first failure and its order matters: the CN goes into `name` before
    // X509_set_issuer_name copies it, or a self-signed certificate would carry an empty issuer.
    if (X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30L * 86400) ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0) != 1 ||
        X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name) != 1 ||
        X509_set_pubkey(certificate.get(), subject_key) != 1) {
        fail_setup("certificate fields");
    }
    if (authority) {
        crypto::X509ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE"));
        if (!ext || X509_add_ext(certificate.get(), ext.get(), -1) != 1) fail_setup("basicConstraints");
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    // X509_sign returns the signature's size, so success is any positive value. Without an issuer,
    // `issuer_key` is ignored and may be null.
    if (X509_sign(certificate.get(), issuer ? issuer_key : subject_key, EVP_sha256()) <= 0) fail_setup("signing");
    return certificate;
}

std::string certificate_pem(X509* certificate) {
    crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) fail_setup("certificate PEM");
    return drain(bio.get());
}

crypto::Der certificate_der(X509* certificate) {
    // Starting from null makes i2d_X509 allocate the buffer, which is then ours to release with
    // OPENSSL_free.
    unsigned char* raw = nullptr;
    const int length = i2d_X509(certificate, &raw);
    if (length <= 0) fail_setup("certificate DER");
    crypto::Der der(raw, raw + length);
    OPENSSL_free(raw);
    return der;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, std::string_view contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::time_t asn1_to_time_t(const ASN1_TIME* time) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(time, &tm) != 1) throw std::runtime_error("bad ASN1_TIME");
    using namespace std::chrono;
    // std::tm counts years from 1900 and months from 0, so tm_year 123 with tm_mon 10 becomes
    // November 2023.
    const sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                         std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
    return system_clock::to_time_t(day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec});
}

}  // namespace tarnwick::testkeys
