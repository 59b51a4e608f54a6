/*
 * Builds a two-level PKI in dir with the openssl command: a self-signed CA, then a server key and
 * request signed by that CA. The server certificate carries the IP and DNS names as subject
 * alternative names. Openssl runs each step and turns a nonzero exit into an error naming the
 * subcommand and its stderr.
 */
#include "tests/support/certs.h"

#include "cmd/exec.h"
#include "tests/support/temp_dir.h"
#include "util/format.h"

namespace kelm::testsupport {
namespace {

Error Openssl(std::vector<std::string> args) {
  auto [result, err] = cmd::Exec({"openssl", args, "", false});
  if (err) return err;
  if (result.ExitCode != 0) return util::Errorf("openssl %s: %s", args[0], result.Stderr);
  return {};
}

}  // namespace

Result<TestPki> MakeServerPki(const std::string& dir, const std::string& ip,
                              const std::vector<std::string>& dns_names) {
  TestPki pki{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
  const std::string ca_key = dir + "/ca.key";
  const std::string csr = dir + "/server.csr";
  const std::string ext = dir + "/server.ext";
  std::string names = "IP:" + ip;
  for (const auto& name : dns_names) names += ",DNS:" + name;
  WriteFile(ext, "subjectAltName=" + names +
                     "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // Shared by both requests: a new P-256 key each time, written without a passphrase because of
  // -nodes.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(), {"-keyout", ca_key, "-out", pki.ca_cert, "-days", "2", "-subj",
                       "/CN=kelm test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  if (Error err = Openssl(ca)) return err;
  std::vector<std::string> req = {"req"};
  req.insert(req.end(), ec.begin(), ec.end());
  req.insert(req.end(), {"-keyout", pki.server_key, "-out", csr, "-subj", "/CN=" + ip});
  if (Error err = Openssl(req)) return err;
  if (Error err =
          Openssl({"x509", "-req", "-in", csr, "-CA", pki.ca_cert, "-CAkey", ca_key,
                   "-CAcreateserial", "-out", pki.server_cert, "-days", "2", "-extfile", ext})) {
    return err;
  }
  return pki;
}

}  // namespace kelm::testsupport
