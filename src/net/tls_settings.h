#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

// The TLS settings a pipeline gives for one peer (its source with its token
// endpoint, or its queue), with the files they name read once, when the
// pipeline file loads: a run never reads a certificate file, and a file that
// changes on disk takes effect at the next load (SIGHUP).
namespace tovalo::net {

enum class TlsVersion { k12, k13 };

struct TlsSettings {
  // "caFile": a PEM bundle of authorities trusted besides the system's
  // ("caOnly": instead of them).
  std::string CaFile = {};
  bool CaOnly = false;
  // "certFile" + "keyFile": the client certificate (chain) and its key, PEM.
  std::string CertFile = {};
  std::string KeyFile = {};
  // "minVersion": the oldest protocol version accepted.
  TlsVersion MinVersion = TlsVersion::k12;
  // "serverName": the name the certificate must hold (and the name sent in
  // the handshake) when the URL's host is an address; empty: the host.
  std::string ServerName = {};
  // "insecureSkipVerify": no certificate check at all.
  bool InsecureSkipVerify = false;

  // The files' bytes, read by LoadTlsFiles. KeyPem is a secret: never shown.
  std::string CaPem = {};
  std::string CertPem = {};
  std::string KeyPem = {};

  friend bool operator==(const TlsSettings&, const TlsSettings&) = default;
};

// A fault of the settings, for the report of the pipeline file: the key at
// fault and what is wrong ("caFile", "cannot read \"/etc/x.pem\": No such
// file or directory").
struct TlsProblem {
  std::string key;
  std::string description;
};

// Reads the files `settings` names into its *Pem fields and checks them: the
// CA file holds at least one certificate, the certificate file one and the
// key file an unencrypted private key that belongs to it. Errors name the
// file, never its content:
//   caFile: cannot read "/etc/x.pem": No such file or directory
//   caFile: "/etc/x.pem" holds no PEM certificate
//   keyFile: "/etc/k.pem" holds no PEM private key (or an encrypted one, which is not supported)
//   keyFile: the key in "/etc/k.pem" does not belong to the certificate in "/etc/c.pem"
// A file over kMaxTlsFileBytes is refused.
[[nodiscard]] std::optional<TlsProblem> LoadTlsFiles(TlsSettings& settings);

// The largest certificate or key file read (a system bundle is about 200 KiB).
inline constexpr size_t kMaxTlsFileBytes = size_t{4} << 20;

// A text that differs between any two settings that differ, files' bytes
// included: connections, TLS sessions and contexts are kept apart by it, so
// one pipeline's settings never serve another's connection.
[[nodiscard]] std::string TlsIdentity(const TlsSettings& settings);

// "1.2", "1.3".
[[nodiscard]] std::string_view TlsVersionName(TlsVersion version);

// What an OpenSSL certificate verification result means for a reader, or ""
// for a result that is not a certificate refusal: "expired", "not valid yet",
// "unknown authority", "name mismatch", "refused".
[[nodiscard]] std::string_view CertificateCause(long verifyResult);

// What the server refused, by the words of a TLS library's error for an
// alert the server sent: the protocol version, our certificate (missing,
// unknown or refused), or nothing of the two. Either is refused again on a
// second try.
enum class TlsRefusal { kNone, kVersion, kCertificate };
[[nodiscard]] TlsRefusal RefusalIn(std::string_view detail);

}  // namespace tovalo::net
