/*
 * Checks how the TLS settings of a pipeline are decoded from the configuration and how wrong ones
 * are reported. File builds a one-pipeline document around the fields a test supplies, and the
 * loaders turn it into pipeline records or an error. The "tls" and "sendaroTls" objects are
 * decoded apart, into Tls and SendaroTls, and each can be absent. The tests for good settings load
 * from text, while the one for refusals goes through a file on disk, to reach both GetPipelines
 * and validateConfigFile.
 */
#include "config/tls_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "absl/strings/str_cat.h"
#include "config/pipeline_file.h"
#include "support/matchers.h"
#include "support/process.h"
#include "support/test_certificates.h"

namespace tovalo::config {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using testing::WriteFile;
using ::tovalo::testing::ErrorIs;
using ::tovalo::testing::IsOk;

// The fields are pasted in as raw JSON members, without outer braces, after the built-in ones. The
// comma is added only when there is something to follow it, since JSON allows no trailing comma.
std::string File(const std::string& fields) {
  return absl::StrCat(R"({"pipelines": [{
    "name": "orders", "cronPattern": "@every 1m", "source": "https://127.0.0.1:8766/o",
    "sourceType": "JSON", "httpMethod": "GET", "isMultiple": false, "primaryFields": ["id"],
    "sendaroUrl": "wss://127.0.0.1:8765", "timestampPattern": "YYYY-MM-DD",
    "datePattern": "YYYY-MM-DD", "timezone": "UTC")",
                      fields.empty() ? "" : ", ", fields, "}]}");
}

TEST(TlsSettingsDecodeTest, EveryKeyAndItsFiles) {
  testing::TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  // The paths go into the JSON unescaped, so they must hold no quote or backslash.
  const std::string text =
      File(absl::StrCat(R"("tls": {"caFile": ")", certs.Ca(), R"(", "caOnly": true, "certFile": ")",
                        certs.ClientCert(), R"(", "keyFile": ")", certs.ClientKey(),
                        R"(", "minVersion": "1.3", "serverName": "orders.internal"},
         "sendaroTls": {"insecureSkipVerify": true})"));
  auto loaded = GetPipelinesFromText("p.json", text);
  ASSERT_THAT(loaded, IsOk());
  const DataPipeline& p = loaded->front();
  // Has to hold before the next line dereferences the settings.
  ASSERT_TRUE(p.Tls);
  const net::TlsSettings& tls = *p.Tls.settings;
  EXPECT_EQ(tls.CaFile, certs.Ca());
  EXPECT_TRUE(tls.CaOnly);
  EXPECT_EQ(tls.CertFile, certs.ClientCert());
  EXPECT_EQ(tls.KeyFile, certs.ClientKey());
  EXPECT_EQ(tls.MinVersion, net::TlsVersion::k13);
  EXPECT_EQ(tls.ServerName, "orders.internal");
  // Only "sendaroTls" turns this on in the text, so a true here would mean that one object's
  // settings had spilled into the other's.
  EXPECT_FALSE(tls.InsecureSkipVerify);
  // Read once, as the file loads.
  EXPECT_EQ(tls.CaPem, testing::ReadFile(certs.Ca()));
  EXPECT_EQ(tls.CertPem, testing::ReadFile(certs.ClientCert()));
  EXPECT_EQ(tls.KeyPem, testing::ReadFile(certs.ClientKey()));
  ASSERT_TRUE(p.SendaroTls);
  EXPECT_TRUE(p.SendaroTls.settings->InsecureSkipVerify);
  // "sendaroTls" gives no minVersion, so this is the default, TLS 1.2.
  EXPECT_EQ(p.SendaroTls.settings->MinVersion, net::TlsVersion::k12);

  // Loading again gives an equal record: a reload leaves the pipeline be.
  auto again = GetPipelinesFromText("p.json", text);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->front(), p);
  // The two loads hold separate settings objects, yet the records above compare equal. Equality
  // therefore has to look at the contents; comparing the pointers would make every reload look
  // like a change.
  EXPECT_NE(again->front().Tls.settings, p.Tls.settings);
}

TEST(TlsSettingsDecodeTest, WithoutTheKeysNothingChanges) {
  auto loaded = GetPipelinesFromText("p.json", File(""));
  ASSERT_THAT(loaded, IsOk());
  // An absent key leaves the member unset, which differs from an object filled with defaults.
  EXPECT_FALSE(loaded->front().Tls);
  EXPECT_FALSE(loaded->front().SendaroTls);
}

TEST(TlsSettingsDecodeTest, WrongSettingsAreLinesOfTheReport) {
  testing::TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  const std::string cert = certs.ClientCert();
  struct Case {
    std::string name;
    std::string fields;
    std::string want;
  };
  // Each expected text starts with the path to the fault, where 0 is the pipeline's position.
  // Entries that end in a colon and a space, such as the one for minVersion "1.1", fix only that
  // path and leave the wording after it free. The insecureSkipVerify message lists caFile and
  // caOnly as well, though its row sets just serverName. The missing CA file row relies on
  // /etc/x-missing.pem not existing on the machine.
  const Case cases[] = {
      {"missing CA file", R"("tls": {"caFile": "/etc/x-missing.pem"})",
       R"(- pipelines.0.tls.caFile: cannot read "/etc/x-missing.pem": No such file or directory)"},
      {"certificate without key", absl::StrCat(R"("tls": {"certFile": ")", cert, R"("})"),
       "- pipelines.0.tls: certFile needs keyFile"},
      {"key without certificate",
       absl::StrCat(R"("sendaroTls": {"keyFile": ")", certs.ClientKey(), R"("})"),
       "- pipelines.0.sendaroTls: keyFile needs certFile"},
      {"caOnly alone", R"("tls": {"caOnly": true})", "- pipelines.0.tls: caOnly needs caFile"},
      {"no check with a name to check",
       R"("tls": {"insecureSkipVerify": true, "serverName": "a.internal"})",
       "- pipelines.0.tls: insecureSkipVerify checks no certificate: caFile, caOnly and "
       "serverName have no effect with it"},
      {"an unknown version", R"("tls": {"minVersion": "1.1"})", "- pipelines.0.tls.minVersion: "},
      {"an empty path", R"("tls": {"caFile": ""})", "- pipelines.0.tls.caFile: "},
      {"not an object", R"("tls": true)", "- pipelines.0.tls: "},
      {"queue settings for a plain ws queue",
       R"("sendaroUrl": "ws://127.0.0.1:1", "sendaroTls": {"minVersion": "1.3"})",
       R"(- pipelines.0.sendaroTls: applies to a "wss" sendaroUrl; this one is not)"},
  };
  // One directory serves all the cases, and each overwrites the same p.json, so both checks must
  // run before the next write.
  TempDir dir;
  for (const Case& c : cases) {
    // A repeated key: the later one (the case's own sendaroUrl) wins.
    WriteFile(dir.File("p.json"), File(c.fields));
    // Loading and validating must report the same fault; a difference between them would let a
    // file pass validation and then fail to load, or the reverse.
    EXPECT_THAT(GetPipelines(dir.File("p.json")), ErrorIs(HasSubstr(c.want))) << c.name;
    EXPECT_THAT(validateConfigFile(dir.File("p.json")), ErrorIs(HasSubstr(c.want))) << c.name;
  }
}

}  // namespace
}  // namespace tovalo::config
