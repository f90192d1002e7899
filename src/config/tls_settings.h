#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/validation.h"
#include "core/error.h"
#include "core/value.h"
#include "net/tls_settings.h"

// The "tls" object of a pipeline (its source and the source's token
// endpoint) and the "sendaroTls" object (its wss queue): decoded from the
// pipeline file, with the files they name read as it loads.
namespace tovalo::config {

// Settings shared read-only by the runs of a pipeline; absent when the file
// has no such object. Two are equal when their settings (files' bytes
// included) are.
struct PipelineTls {
  std::shared_ptr<const net::TlsSettings> settings;

  explicit operator bool() const { return settings != nullptr; }
  friend bool operator==(const PipelineTls& a, const PipelineTls& b) {
    if (!a.settings || !b.settings) return a.settings == b.settings;
    return *a.settings == *b.settings;
  }
};

// Decodes the object at `at` ("pipelines.0.tls") and reads its files; for
// the queue (`forQueue`), also makes the TLS context its connections share.
// The schema and CheckTlsRules have checked it; a file that changed
// meanwhile fails with "<at>.caFile: cannot read ...".
[[nodiscard]] Result<PipelineTls> DecodeTlsSettings(const Value& object, const std::string& at,
                                                    bool forQueue);

// Adds to `report` what no schema keyword says about "tls" and "sendaroTls":
//   pipelines.0.tls: certFile needs keyFile (and keyFile needs certFile)
//   pipelines.0.tls: caOnly needs caFile
//   pipelines.0.tls: insecureSkipVerify checks no certificate: caFile, caOnly and serverName have
//   no effect with it pipelines.0.sendaroTls: applies to a "wss" sendaroUrl; this one is not
//   pipelines.0.tls.caFile: cannot read "/etc/x.pem": No such file or directory
// (and the other faults of net::LoadTlsFiles, under the key at fault).
void CheckTlsRules(const Value& document, ValidationReport& report);

// What `check` and every start say of "insecureSkipVerify": true in the
// object `key` ("tls" or "sendaroTls"):
//   tls.insecureSkipVerify is true: the source's certificate is not checked, ...
[[nodiscard]] std::string InsecureSkipVerifyWarning(std::string_view key);

}  // namespace tovalo::config
