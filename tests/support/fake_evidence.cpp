/*
 * Builds a throwaway certificate chain in the fake's own directory, then starts the HTTPS service
 * with it. The constructor's steps depend on each other through files: the CA must exist before it
 * can sign the server's request, and the signed certificate before the service starts. Afterwards
 * the service appends to a log file there, which requests() reads back.
 */
#include "support/fake_evidence.hpp"

#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

void openssl(std::vector<std::string> args) {
  const auto r = run_program("/usr/bin/openssl", args);
  if (r.status != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + r.err);
}

}  // namespace

FakeEvidence::FakeEvidence(const std::vector<std::string>& flags, const std::string& cert_name) {
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509", "-days", "1", "-subj", "/CN=relay-test-ca",
                                 "-keyout", at("ca.key").string(), "-out", at("ca.pem").string()};
  // The key options go in after "req", because openssl expects its subcommand as the first
  // argument.
  ca.insert(ca.begin() + 1, ec.begin(), ec.end());
  openssl(ca);
  const std::string host = cert_name.substr(cert_name.find(':') + 1);
  std::vector<std::string> csr = {"req", "-subj", "/CN=" + host, "-keyout", at("srv.key").string(), "-out",
                                  at("srv.csr").string()};
  csr.insert(csr.begin() + 1, ec.begin(), ec.end());
  openssl(csr);
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // openssl reads it.
  std::ofstream(at("ext.cnf")) << "subjectAltName=" << cert_name << "\n";
  openssl({"x509", "-req", "-in", at("srv.csr").string(), "-CA", at("ca.pem").string(), "-CAkey",
           at("ca.key").string(), "-CAcreateserial", "-days", "1", "-extfile", at("ext.cnf").string(), "-out",
           at("srv.pem").string()});
  std::vector<std::string> args = {"--cert", at("srv.pem").string(), "--key", at("srv.key").string(), "--log",
                                   at("requests.jsonl").string()};
  args.insert(args.end(), flags.begin(), flags.end());
  fake_ = std::make_unique<PythonFake>("fake_evidence_service.py", args);
}

std::string FakeEvidence::url() const { return "https://127.0.0.1:" + std::to_string(fake_->port()); }

std::string FakeEvidence::trust() const { return "SSL_CERT_FILE=" + at("ca.pem").string(); }

std::vector<nlohmann::ordered_json> FakeEvidence::requests() const {
  // A log that cannot be opened, such as one not yet created, gives an empty list.
  std::ifstream in(at("requests.jsonl"));
  std::vector<nlohmann::ordered_json> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

}  // namespace testsupport
