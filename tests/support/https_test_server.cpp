/*
 * Finds the running HTTPS server through a JSON state file and trusts its certificate for the life
 * of an object. https_test_server() turns that file into two ports and a PEM path, which feed the
 * URL methods and TrustedRoot. TrustedRoot's constructor decodes the PEM to DER, and its
 * destructor uses the same bytes to find the copies to delete. Failures go through ADD_FAILURE,
 * which marks the test failed but lets it run on, so the caller still has to check the optional or
 * added().
 */
#include "tests/support/https_test_server.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace zorl::test {

namespace {

// The literals join at compile time, so the macro must be a string literal; /b would give
// Z:/b/test-tls/https_server.json.
std::string state_file() { return "Z:" ZORL_TEST_HOST_BUILD_DIR "/test-tls/https_server.json"; }

}  // namespace

std::string HttpsTestServer::trusted_url(std::string_view path) const {
    return fmt::format("https://localhost:{}{}", trusted_port, path);
}

std::string HttpsTestServer::untrusted_url(std::string_view path) const {
    return fmt::format("https://localhost:{}{}", untrusted_port, path);
}

std::optional<HttpsTestServer> https_test_server() {
    std::ifstream in(state_file());
    if (!in) {
        ADD_FAILURE() << "the local HTTPS test server is not running (" << state_file()
                      << " is missing); run this test through ctest";
        return std::nullopt;
    }
    // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
    // check catches.
    const auto state = nlohmann::json::parse(in, nullptr, false);
    if (state.is_discarded() || !state.is_object()) {
        ADD_FAILURE() << "unreadable " << state_file();
        return std::nullopt;
    }
    HttpsTestServer s;
    // A missing key yields the default given here, port 0 or an empty path, and is not reported.
    s.trusted_port = state.value("trusted_port", std::uint16_t{0});
    s.untrusted_port = state.value("untrusted_port", std::uint16_t{0});
    s.trusted_cert = state.value("trusted_cert", std::string());
    return s;
}

TrustedRoot::TrustedRoot(const std::string& pem_path) {
    std::ifstream in(pem_path, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), {});
    DWORD size = 0;
    // The null buffer makes this first call compute only the decoded size.
    if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()),
                                CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
        ADD_FAILURE() << "cannot read the certificate " << pem_path;
        return;
    }
    der_.resize(size);
    ::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                           der_.data(), &size, nullptr, nullptr);
    // The second call sets size to the bytes it wrote, so the vector ends exactly where the
    // certificate does.
    der_.resize(size);

    HCERTSTORE store =
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (store == nullptr) {
        ADD_FAILURE() << "cannot open the CurrentUser Root store: " << ::GetLastError();
        return;
    }
    // Replacing lets the call succeed when an earlier run left the same certificate behind.
    added_ = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der_.data(),
                                                static_cast<DWORD>(der_.size()),
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (!added_) ADD_FAILURE() << "cannot add the test certificate: " << ::GetLastError();
    ::CertCloseStore(store, 0);
}

TrustedRoot::~TrustedRoot() {
    if (!added_) return;
    // Deleting works only through the physical registry store: through the logical
    // system store wine reports success and deletes nothing.
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                       CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (store == nullptr) {
        ADD_FAILURE() << "cannot open the CurrentUser Root store: " << ::GetLastError();
        return;
    }
    // This context belongs to no store; it only serves as the search key.
    PCCERT_CONTEXT probe = ::CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(),
                                                          static_cast<DWORD>(der_.size()));
    while (probe != nullptr) {
        // Each search starts from the beginning, because the delete has freed the previous match.
        // It ends when no copy is left.
        PCCERT_CONTEXT found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                            CERT_FIND_EXISTING, probe, nullptr);
        if (found == nullptr) break;
        if (!::CertDeleteCertificateFromStore(found)) {  // frees `found` either way
            ADD_FAILURE() << "cannot remove the test certificate: " << ::GetLastError();
            break;
        }
    }
    if (probe != nullptr) ::CertFreeCertificateContext(probe);
    ::CertCloseStore(store, 0);
}

}  // namespace zorl::test
