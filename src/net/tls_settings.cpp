/*
 * Reads the certificate and key files that a peer's settings name, checks them with OpenSSL, and
 * turns TLS results and error texts into short words for reports. LoadTlsFiles fills the PEM
 * fields in the order authorities, certificate, key, because the key is compared with the
 * certificate bytes stored just before it. TlsIdentity digests names, flags and those PEM bytes
 * together, so it must run after loading if it is to reflect the files' contents. CertificateCause
 * and RefusalIn stand apart from the loading: they only classify a verification code or a message.
 */
#include "net/tls_settings.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace tovalo::net {
namespace {

// These deleters tie C handles to unique_ptr, so each early return in the loading code still
// releases its handle; unique_ptr calls them only for a non-null pointer.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Takes the errno value as an argument, so a caller can also word a reason no call has set, such
// as EISDIR for a directory.
std::string SystemReason(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The bytes of `path`, or the reason they cannot be had.
Result<std::string> ReadWhole(const std::string& path) {
  // Only a plain file: a pipe or a device named by mistake would hold the
  // loading of the pipeline file for ever, or feed it without end.
  std::error_code error;
  // status follows symbolic links, so a link to a regular file is accepted; a missing file sets
  // `error` and is reported with the system's words.
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) return Fail(absl::StrFormat("cannot read \"%s\": %s", path, error.message()));
  if (std::filesystem::is_directory(status)) {
    return Fail(absl::StrFormat("cannot read \"%s\": %s", path, SystemReason(EISDIR)));
  }
  if (!std::filesystem::is_regular_file(status)) {
    return Fail(absl::StrFormat("cannot read \"%s\": not a regular file", path));
  }
  // Cleared so that the read error below can tell a reason set since then from none at all, which
  // it reports as EIO.
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return Fail(absl::StrFormat("cannot read \"%s\": %s", path, SystemReason(errno)));
  std::string bytes;
  char buffer[16384];
  while (true) {
    const size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.append(buffer, got);
    // Checked after each chunk rather than from a size asked beforehand, so a file that grows
    // while it is read is bounded too: at most 4 MiB plus one 16 KiB buffer is held. Exactly 4 MiB
    // still passes.
    if (bytes.size() > kMaxTlsFileBytes) {
      return Fail(absl::StrFormat("cannot read \"%s\": larger than the limit of %d MiB", path,
                                  kMaxTlsFileBytes >> 20));
    }
    // fread returns less than asked only at the end of the file or on an error; ferror after the
    // loop tells the two apart.
    if (got < sizeof buffer) break;
  }
  if (std::ferror(file.get())) {
    // A directory opens, and fails at the first read.
    return Fail(
        absl::StrFormat("cannot read \"%s\": %s", path, SystemReason(errno != 0 ? errno : EIO)));
  }
  return bytes;
}

// The BIO reads the string's own memory without copying it, so `bytes` must stay alive and
// unchanged as long as the BIO does. The cast to int holds for what ReadWhole returns, which is at
// most 4 MiB.
std::unique_ptr<BIO, BioDeleter> MemoryBio(const std::string& bytes) {
  return std::unique_ptr<BIO, BioDeleter>(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// The certificates of a PEM text; 0 when it holds none.
int CountCertificates(const std::string& pem) {
  auto bio = MemoryBio(pem);
  int count = 0;
  // Each read goes on where the last one stopped, so a bundle of three certificates gives 3. A BIO
  // that could not be made gives 0, which the callers report as no certificate.
  while (bio) {
    std::unique_ptr<X509, X509Deleter> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    ++count;
  }
  return count;
}

// A key that asks for a password gets none: no prompt on a terminal.
int NoPassword(char*, int, int, void*) { return 0; }

std::optional<TlsProblem> Problem(std::string key, std::string description) {
  return TlsProblem{std::move(key), std::move(description)};
}

}  // namespace

// Returns nullopt on success and otherwise the first problem met. A PEM field is assigned only
// after its file passed its checks, but fields filled before a later failure stay filled. An empty
// file name skips its block and leaves the matching PEM field as it was.
std::optional<TlsProblem> LoadTlsFiles(TlsSettings& settings) {
  if (!settings.CaFile.empty()) {
    auto bytes = ReadWhole(settings.CaFile);
    if (!bytes) return Problem("caFile", bytes.error().message());
    if (CountCertificates(*bytes) == 0) {
      return Problem("caFile", absl::StrFormat("\"%s\" holds no PEM certificate", settings.CaFile));
    }
    settings.CaPem = std::move(*bytes);
  }
  if (!settings.CertFile.empty()) {
    auto bytes = ReadWhole(settings.CertFile);
    if (!bytes) return Problem("certFile", bytes.error().message());
    if (CountCertificates(*bytes) == 0) {
      return Problem("certFile",
                     absl::StrFormat("\"%s\" holds no PEM certificate", settings.CertFile));
    }
    settings.CertPem = std::move(*bytes);
  }
  if (!settings.KeyFile.empty()) {
    auto bytes = ReadWhole(settings.KeyFile);
    if (!bytes) return Problem("keyFile", bytes.error().message());
    auto bio = MemoryBio(*bytes);
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassword, nullptr) : nullptr);
    if (!key) {
      return Problem("keyFile", absl::StrFormat("\"%s\" holds no PEM private key (or an "
                                                "encrypted one, which is not supported)",
                                                settings.KeyFile));
    }
    // Needs the certificate block above to have run. With no certificate bytes there is nothing to
    // compare, and the key is accepted on its own.
    if (!settings.CertPem.empty()) {
      auto certBio = MemoryBio(settings.CertPem);
      // Only the first certificate of the text is read, so in a chain file the client's own
      // certificate must come before its issuers, or the key will not match.
      std::unique_ptr<X509, X509Deleter> cert(
          PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
      if (!cert || X509_check_private_key(cert.get(), key.get()) != 1) {
        return Problem(
            "keyFile",
            absl::StrFormat("the key in \"%s\" does not belong to the certificate in \"%s\"",
                            settings.KeyFile, settings.CertFile));
      }
    }
    settings.KeyPem = std::move(*bytes);
  }
  return std::nullopt;
}

// Each text is preceded by its length so that neighbours cannot run together: certificate "ab"
// with key "c" gives "2:ab1:c", while "a" with "bc" gives "1:a2:bc". The flags and the version
// name have a fixed width and need no length. A field added to TlsSettings must be added here as
// well, or settings that differ only in it would share an identity.
std::string TlsIdentity(const TlsSettings& s) {
  // A digest of the whole, so that the identity is short and holds no key.
  const std::string whole = absl::StrCat(
      s.CaFile.size(), ":", s.CaFile, s.CaOnly ? "1" : "0", s.CertFile.size(), ":", s.CertFile,
      s.KeyFile.size(), ":", s.KeyFile, std::string(TlsVersionName(s.MinVersion)),
      s.ServerName.size(), ":", s.ServerName, s.InsecureSkipVerify ? "1" : "0", s.CaPem.size(), ":",
      s.CaPem, s.CertPem.size(), ":", s.CertPem, s.KeyPem.size(), ":", s.KeyPem);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 gives 32 bytes, so the identity is 64 hexadecimal characters.
  EVP_Digest(whole.data(), whole.size(), digest, &length, EVP_sha256(), nullptr);
  return absl::BytesToHexString(
      absl::string_view(reinterpret_cast<const char*>(digest), static_cast<size_t>(length)));
}

std::string_view TlsVersionName(TlsVersion version) {
  return version == TlsVersion::k13 ? "1.3" : "1.2";
}

std::string_view CertificateCause(long verifyResult) {
  switch (verifyResult) {
    case X509_V_OK:
      return "";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "not valid yet";
    // These codes share one meaning for a reader: the chain did not lead to an authority that is
    // trusted, whether an issuer is missing or a certificate is self-signed.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "unknown authority";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "name mismatch";
    // Any other failure still gets a non-empty word, since "" stands for a result that is no
    // refusal.
    default:
      return "refused";
  }
}

// Matches parts of the message, case-sensitively, and tries the version phrases first, so a text
// holding both kinds counts as kVersion.
TlsRefusal RefusalIn(std::string_view detail) {
  for (std::string_view version :
       {"alert protocol version", "unsupported protocol", "no protocols available"}) {
    if (detail.find(version) != std::string_view::npos) return TlsRefusal::kVersion;
  }
  // The word "alert" is part of each phrase so that a failure of our own check, such as
  // "certificate verify failed", is not taken for the server refusing our certificate; that one
  // gives kNone.
  for (std::string_view alert :
       {"alert certificate required", "alert bad certificate", "alert unknown ca",
        "alert certificate expired", "alert certificate revoked", "alert certificate unknown",
        "alert unsupported certificate", "alert handshake failure", "alert access denied"}) {
    if (detail.find(alert) != std::string_view::npos) return TlsRefusal::kCertificate;
  }
  return TlsRefusal::kNone;
}

}  // namespace tovalo::net
