#pragma once

#include <filesystem>

namespace kelvaron::test {

/// What a fake server shows to a TLS client. They are made once for the process.
enum class Certificate {
  Valid,      ///< For localhost and 127.0.0.1.
  WrongHost,  ///< Trusted, but for another name.
  Untrusted,  ///< For the right names, but not in trusted_certificates_file.
};

/// A PEM file with the certificate and its private key.
[[nodiscard]] std::filesystem::path certificate_file(Certificate certificate);

/// The value for SSL_CERT_FILE. A process reads that once, at its first TLS connection.
[[nodiscard]] std::filesystem::path trusted_certificates_file();

}  // namespace kelvaron::test
