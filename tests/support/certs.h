// A certificate authority and a server certificate for one IP address,
// made with the openssl command, for HTTPS servers in tests.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace kelm::testsupport {

struct TestPki {
  std::string ca_cert;      // PEM file of the CA (what clients trust)
  std::string server_cert;  // PEM file of the server, for ip and dns_names
  std::string server_key;
};

// Writes the files into dir.
Result<TestPki> MakeServerPki(const std::string& dir, const std::string& ip,
                              const std::vector<std::string>& dns_names = {});

}  // namespace kelm::testsupport
