/*
 * Builds the Authorization value for one request from a pipeline's auth settings, and replaces an
 * OAuth2 value that the source refused. AuthorizeRequest compares origins first, then forms Basic
 * and bearer values directly, while OAuth2 goes through OAuth2Header and a token cache. The key
 * and serial kept with an OAuth2 header come back to RenewAuthorization, which uses them to
 * invalidate that token before asking the cache again.
 */
#include "pipeline/auth.h"

#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "core/secrets.h"
#include "net/http_client.h"
#include "net/request_rules.h"
#include "net/tls_settings.h"
#include "net/url.h"
#include "pipeline/oauth2.h"
#include "pipeline/token_cache.h"

namespace tovalo::pipeline {
namespace {

using Kind = config::AuthSettings::Kind;

// The cache of `env`, or, for an environment without one (a test's), one of
// this request's own.
TokenCache& CacheOf(const Environment& env, std::optional<TokenCache>& own) {
  // The returned reference may point into `own`, so the caller must keep `own` alive while it uses
  // the cache.
  if (env.tokens != nullptr) return *env.tokens;
  own.emplace();
  return *own;
}

Result<SourceAuthorization> OAuth2Header(const config::DataPipeline& pipeline,
                                         const Environment& env, RunContext& context,
                                         const net::ExtractionOptions& base, TokenCache& cache) {
  const config::AuthSettings& auth = *pipeline.Auth;
  SourceAuthorization out;
  out.renewable = true;
  out.cacheKey = TokenCacheKey(auth);
  // The token endpoint is reached with the pipeline's TLS settings: a
  // pipeline that trusts less does not take a token fetched over a
  // connection it would have refused.
  if (pipeline.Tls)
    absl::StrAppend(&out.cacheKey, "\ntls ", net::TlsIdentity(*pipeline.Tls.settings));
  TOVALO_ASSIGN_OR_RETURN(
      CachedToken token,
      cache.Get(
          out.cacheKey, auth.ExpirySkew, *env.clock,
          [&](absl::Time) { return RequestToken(pipeline, env, context, base); }, context.stop));
  out.header = "Bearer " + token.value;
  // The serial travels with the header, so that a later refusal is tied to this token and not to a
  // newer one under the same key.
  out.serial = token.serial;
  return out;
}

}  // namespace

Result<std::optional<SourceAuthorization>> AuthorizeRequest(const config::DataPipeline& pipeline,
                                                            const std::string& url,
                                                            const Environment& env,
                                                            RunContext& context,
                                                            const net::ExtractionOptions& base) {
  if (!pipeline.Auth) return std::nullopt;
  Result<std::string> origin = net::OriginOf(url);
  Result<std::string> sourceOrigin = net::OriginOf(pipeline.Source);
  // A URL that does not parse gives no header rather than an error, just like a foreign origin.
  // Default ports are spelled out before the comparison: https without a port equals https with
  // port 443 on the same host, while http there differs.
  if (!origin || !sourceOrigin || *origin != *sourceOrigin) return std::nullopt;

  const config::AuthSettings& auth = *pipeline.Auth;
  switch (auth.Type) {
    case Kind::kBasic:
      return SourceAuthorization{.header = "Basic " +
                                           absl::Base64Escape(auth.Username + ":" + auth.Password)};
    case Kind::kBearer: {
      if (auth.TokenFile.empty()) return SourceAuthorization{.header = "Bearer " + auth.Token};
      TOVALO_ASSIGN_OR_RETURN(std::string token, ReadSecretFile(auth.TokenFile, "token file"));
      // Noted as a secret before its characters are checked, so a rejected token is covered too;
      // the error below names the path, not the contents.
      if (env.tokens != nullptr) {
        env.tokens->NoteFileSecret(auth.TokenFile, token);
      } else {
        core::RegisterTemporarySecret(token);
      }
      if (!net::ValidHeaderValue(token)) {
        return Fail(absl::StrCat("auth: the token file \"", auth.TokenFile,
                                 "\" holds characters a header cannot carry"));
      }
      return SourceAuthorization{.header = "Bearer " + token};
    }
    case Kind::kOAuth2ClientCredentials: {
      std::optional<TokenCache> own;
      TOVALO_ASSIGN_OR_RETURN(SourceAuthorization header,
                              OAuth2Header(pipeline, env, context, base, CacheOf(env, own)));
      return header;
    }
  }
  return std::nullopt;
}

Result<SourceAuthorization> RenewAuthorization(const config::DataPipeline& pipeline,
                                               const SourceAuthorization& sent,
                                               const Environment& env, RunContext& context,
                                               const net::ExtractionOptions& base) {
  std::optional<TokenCache> own;
  TokenCache& cache = CacheOf(env, own);
  // Must come before OAuth2Header, whose cache lookup could otherwise return the token just
  // refused. A cache made for this call starts empty, so the token is then requested anew.
  cache.Invalidate(sent.cacheKey, sent.serial);
  return OAuth2Header(pipeline, env, context, base, cache);
}

}  // namespace tovalo::pipeline
