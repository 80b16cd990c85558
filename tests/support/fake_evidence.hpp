// Starts tests/fakes/fake_evidence_service.py (the HTTPS evidence service)
// for one test or benchmark, with a CA and a server certificate (for
// 127.0.0.1 unless the test names another host) made for it by the openssl
// tool. The relay trusts the CA through SSL_CERT_FILE, and only then.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/python_fake.hpp"
#include "support/test_env.hpp"

namespace testsupport {

class FakeEvidence {
 public:
  /// Extra flags of the script, e.g. {"--status", "503"} or
  /// {"--delay-first", "5"}. `cert_name`: the one name of the server's
  /// certificate, as openssl writes a subject alternative name ("IP:..." or
  /// "DNS:..."). Throws std::runtime_error when the certificates cannot be
  /// made or the fake does not start.
  explicit FakeEvidence(const std::vector<std::string>& flags = {}, const std::string& cert_name = "IP:127.0.0.1");
  /// "https://127.0.0.1:<port>".
  std::string url() const;
  /// A file of this fake's directory (the CA is "ca.pem").
  std::filesystem::path at(const std::string& name) const { return dir_.path() / name; }
  /// "SSL_CERT_FILE=<the CA>".
  std::string trust() const;
  /// Every request so far, oldest first: {"path", "headers", "body", "stored"}.
  std::vector<nlohmann::ordered_json> requests() const;

 private:
  TempDir dir_;
  std::unique_ptr<PythonFake> fake_;
};

}  // namespace testsupport
