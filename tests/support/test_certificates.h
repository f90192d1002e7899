#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace tovalo::testing {

// A certificate authority made for one test, with the certificates it signs,
// all generated in a fresh directory with the openssl command line: no key
// in the tests outlives them.
//   server.pem / server.key    for "localhost" (a name only: an address URL
//                              does not match it)
//   expired.pem / expired.key  the same, valid only in January 2020
//   client.pem / client.key    a client certificate ("tovalo-client")
//   other-ca.pem               an authority that signed none of them
class TestCertificates {
 public:
  TestCertificates();
  // False when openssl failed; `error()` says why.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  std::string Ca() const { return dir_.File("ca.pem"); }
  std::string OtherCa() const { return dir_.File("other-ca.pem"); }
  std::string ServerCert() const { return dir_.File("server.pem"); }
  std::string ServerKey() const { return dir_.File("server.key"); }
  std::string ExpiredCert() const { return dir_.File("expired.pem"); }
  std::string ExpiredKey() const { return dir_.File("expired.key"); }
  std::string ClientCert() const { return dir_.File("client.pem"); }
  std::string ClientKey() const { return dir_.File("client.key"); }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  void Run(const std::vector<std::string>& argv);
  // A certificate for `name` signed by the CA, valid from `start` to `end`
  // (openssl's YYYYMMDDhhmmssZ) under the extension section `extensions`.
  void Sign(const std::string& name, const std::string& subject, const std::string& extensions,
            const std::string& start, const std::string& end);

  TempDir dir_;
  bool ok_ = true;
  std::string error_;
};

}  // namespace tovalo::testing
