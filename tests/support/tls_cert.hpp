#pragma once
// A self-signed certificate made at test time, written as PEM files.
#include <string>

namespace orvalent::testing {

struct TestCert {
  std::string certPem;
  std::string keyPem;
  std::string certFile;  // the certificate written to a temporary file
};

// For "localhost" and 127.0.0.1.
const TestCert& testCert();

}  // namespace orvalent::testing
