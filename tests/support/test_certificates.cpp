/*
 * Builds throwaway certificates by running the openssl command line in a temporary directory. The
 * constructor writes the files `openssl ca` works from, makes two self-signed roots, then has the
 * first one sign three certificates, so its steps depend on their order. A failing command does
 * not throw: it clears ok_ and adds to error_, so look at ok() before using the files.
 */
#include "support/test_certificates.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace tovalo::testing {
namespace {

// The relative paths resolve because Run starts openssl inside dir_. The server and expired
// certificates share the subject /CN=localhost, which the database accepts because of
// unique_subject = no.
constexpr char kCaConfig[] = R"([ca]
default_ca = test
[test]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
[server]
subjectAltName = DNS:localhost
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
[client]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
)";

std::string OpensslTime(absl::Time t) {
  return absl::FormatTime("%Y%m%d%H%M%SZ", t, absl::UTCTimeZone());
}

}  // namespace

TestCertificates::TestCertificates() {
  WriteFile(dir_.File("ca.cnf"), kCaConfig);
  // An empty database means nothing has been issued yet; serial holds the next number in
  // hexadecimal.
  WriteFile(dir_.File("index.txt"), "");
  WriteFile(dir_.File("serial"), "01\n");
  for (const char* name : {"ca", "other-ca"}) {
    Run({"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         dir_.File(absl::StrCat(name, ".key")),
         "-out",
         dir_.File(absl::StrCat(name, ".pem")),
         "-days",
         "2",
         "-subj",
         absl::StrCat("/CN=Tovalo Test ", name),
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
  }
  // Starting an hour back keeps a slightly slow clock from finding the certificates not yet valid.
  const absl::Time now = absl::Now();
  const std::string from = OpensslTime(now - absl::Hours(1));
  const std::string to = OpensslTime(now + absl::Hours(48));
  Sign("server", "/CN=localhost", "server", from, to);
  Sign("expired", "/CN=localhost", "server", "20200101000000Z", "20200102000000Z");
  Sign("client", "/CN=tovalo-client", "client", from, to);
}

void TestCertificates::Sign(const std::string& name, const std::string& subject,
                            const std::string& extensions, const std::string& start,
                            const std::string& end) {
  Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", dir_.File(name + ".key"), "-out", dir_.File(name + ".csr"), "-subj", subject});
  // Signing through `openssl ca` allows explicit start and end dates, which is how the expired
  // certificate gets a period in the past.
  Run({"openssl",     "ca",
       "-batch",      "-notext",
       "-config",     dir_.File("ca.cnf"),
       "-cert",       dir_.File("ca.pem"),
       "-keyfile",    dir_.File("ca.key"),
       "-in",         dir_.File(name + ".csr"),
       "-out",        dir_.File(name + ".pem"),
       "-startdate",  start,
       "-enddate",    end,
       "-extensions", extensions});
}

void TestCertificates::Run(const std::vector<std::string>& argv) {
  RunOptions options;
  options.workingDir = dir_.path();
  ProcessResult result = RunProcess(argv, options);
  if (result.exitCode != 0) {
    // Later commands still run after a failure, so the earliest entry in error_ is the one to read
    // first.
    ok_ = false;
    absl::StrAppend(&error_, absl::StrJoin(argv, " "), ": ", result.err, "\n");
  }
}

}  // namespace tovalo::testing
