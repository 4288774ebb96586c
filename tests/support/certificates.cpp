#include "support/certificates.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>

#include "support/temp_dir.h"

namespace kelvaron::test {
namespace {

template <auto release, class T>
auto owned(T* object) {
  if (object == nullptr) throw std::runtime_error("OpenSSL could not make a test certificate");
  return std::unique_ptr<T, decltype(release)>(object, release);
}

template <class Write>
std::string pem_text(Write write) {
  const auto memory = owned<BIO_free>(BIO_new(BIO_s_mem()));
  write(memory.get());
  char* text = nullptr;
  const long size = BIO_get_mem_data(memory.get(), &text);
  return {text, static_cast<size_t>(size)};
}

struct Identity {
  std::string certificate;
  std::string key;
};

Identity self_signed(const std::string& title, const char* names) {
  const auto key = owned<EVP_PKEY_free>(EVP_EC_gen("P-256"));
  const auto owner = owned<X509_free>(X509_new());
  X509* const certificate = owner.get();
  X509_set_version(certificate, X509_VERSION_3);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key.get());
  X509_NAME* const subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const uint8_t*>(title.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate, subject);
  const auto extension = owned<X509_EXTENSION_free>(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, names));
  X509_add_ext(certificate, extension.get(), -1);
  X509_sign(certificate, key.get(), EVP_sha256());
  return {pem_text([&](BIO* out) { PEM_write_bio_X509(out, certificate); }),
          pem_text([&](BIO* out) { PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

struct Files {
  Files() {
    constexpr const char* loopback = "DNS:localhost,IP:127.0.0.1";
    std::string trusted_text = add(Certificate::Valid, "valid", loopback);
    trusted_text += add(Certificate::WrongHost, "wrong-host", "DNS:elsewhere.invalid");
    add(Certificate::Untrusted, "untrusted", loopback);
    trusted = directory.write("trusted.pem", trusted_text);
  }

  std::string add(Certificate which, const std::string& title, const char* names) {
    const Identity identity = self_signed(title, names);
    identities[which] = directory.write(title + ".pem", identity.certificate + identity.key);
    return identity.certificate;
  }

  TempDir directory;
  std::map<Certificate, std::filesystem::path> identities;
  std::filesystem::path trusted;
};

const Files& files() {
  static const Files made;
  return made;
}

}  // namespace

std::filesystem::path certificate_file(Certificate certificate) {
  return files().identities.at(certificate);
}

std::filesystem::path trusted_certificates_file() {
  return files().trusted;
}

}  // namespace kelvaron::test
