#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/data_pipeline.h"
#include "core/error.h"
#include "net/source_request.h"
#include "pipeline/environment.h"
#include "pipeline/run_context.h"

// The "auth" of a pipeline on its requests: which Authorization header a
// request to the source carries, and its renewal when the source refuses it.
namespace tovalo::pipeline {

// The Authorization header a request carries, and what is needed to renew it.
struct SourceAuthorization {
  // The header's value ("Bearer ...", "Basic ..."): a secret.
  std::string header;
  // An OAuth2 token, which a 401 renews; Basic credentials and a configured
  // bearer token are not renewed.
  bool renewable = false;
  std::string cacheKey;
  uint64_t serial = 0;
};

// AuthorizeRequest
//
// The Authorization header for a request of `pipeline` to `url`, or nullopt
// when the pipeline has no "auth" or `url` is not on the origin of its
// source: credentials go to the source's own origin only, whatever page or
// link named another.
// - basic: "Basic " and base64 of username ":" password;
// - bearer: "Bearer " and the token, or the contents of tokenFile, read
//   anew for every call (a rotated token is used by the next run);
// - oauth2ClientCredentials: "Bearer " and the credentials' token from
//   `env.tokens` (see TokenCache::Get), fetched by RequestToken from `base`
//   when none is held or it is due for renewal.
// Fails with the token request's error, or the token file's.
[[nodiscard]] Result<std::optional<SourceAuthorization>> AuthorizeRequest(
    const config::DataPipeline& pipeline, const std::string& url, const Environment& env,
    RunContext& context, const net::ExtractionOptions& base);

// RenewAuthorization
//
// After a 401 to a request sent with `sent` (renewable): drops that token
// unless another run has renewed it already, and returns the header with the
// credentials' current token, fetched when needed.
[[nodiscard]] Result<SourceAuthorization> RenewAuthorization(const config::DataPipeline& pipeline,
                                                             const SourceAuthorization& sent,
                                                             const Environment& env,
                                                             RunContext& context,
                                                             const net::ExtractionOptions& base);

}  // namespace tovalo::pipeline
