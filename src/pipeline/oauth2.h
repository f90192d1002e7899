#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "config/auth_settings.h"
#include "config/data_pipeline.h"
#include "core/error.h"
#include "net/source_request.h"
#include "pipeline/environment.h"
#include "pipeline/run_context.h"
#include "pipeline/token_cache.h"

// The OAuth2 client-credentials grant: the token request and the reading of
// its answer.
namespace tovalo::pipeline {

// The bounds of one token request: its whole exchange (a token endpoint
// answers within moments; a stalled one must not hold the run for the
// source's five minutes) and its answer's body.
inline constexpr absl::Duration kTokenRequestTimeout = absl::Seconds(30);
inline constexpr size_t kMaxTokenAnswerBytes = size_t{64} << 10;
// How long a token without "expires_in" is used at most.
inline constexpr absl::Duration kTokenLifetimeUnsaid = absl::Minutes(5);
// The largest secret or token file read.
inline constexpr size_t kMaxSecretFileBytes = size_t{16} << 10;

// "Basic " and the base64 of the form-encoded id, ":" and the form-encoded
// secret: a token endpoint decodes both, so a secret with ":", "+", "/", "="
// or "%" arrives as written.
[[nodiscard]] std::string ClientBasicCredentials(std::string_view clientId,
                                                 std::string_view clientSecret);

// The form body of the token request: grant_type=client_credentials, the
// scopes joined by spaces, the audience, tokenParams, and with clientAuth
// "body" client_id and client_secret.
[[nodiscard]] std::string TokenRequestBody(const config::AuthSettings& auth,
                                           std::string_view clientSecret);

// ParseTokenAnswer
//
// Reads the token endpoint's answer of `status` with `body`. A 2xx answer
// must be a JSON object with a non-empty "access_token"; "token_type" must be
// "Bearer" in any letter case, or absent; "expires_in" a number of seconds or
// a text of one, or absent (kTokenLifetimeUnsaid). Any other status fails
// with its "error" and "error_description" when the body has them (cut and
// masked), or the start of its body. Errors start with `oauth2: token
// request to "<shownUrl>": `. A body is never shown for a 2xx answer: it may
// hold a token.
[[nodiscard]] Result<FetchedToken> ParseTokenAnswer(long status, std::string_view body,
                                                    std::string_view shownUrl);

// The contents of the secret file at `path`, without one trailing newline
// ("\n" or "\r\n"). Fails with `auth: cannot read <what> "<path>": <reason>`,
// or a text that says the file is larger than kMaxSecretFileBytes or empty.
[[nodiscard]] Result<std::string> ReadSecretFile(const std::string& path, std::string_view what);

// RequestToken
//
// Makes the token request of `pipeline.Auth` through `env.source`, over the
// run's connections: a POST of TokenRequestBody to tokenUrl, as a form,
// asking for JSON, with the client's Basic credentials unless clientAuth is
// "body". A redirect is not followed (it would carry the credentials
// elsewhere). The request starts from `base`, the run's source request, so
// that what governs the source's connections governs this one too; none of
// the source's headers, query or body go with it. Not counted among the
// run's requests.
//
// With the pipeline's "retry", a token request that may pass (408, 429 or a
// 5xx among `on`; with `onConnectionErrors`, a failure to connect or
// complete the exchange) is tried again after the back-off, up to
// `attempts`, within the run's wait deadline; an answer that refuses the
// client (400, 401) never is.
[[nodiscard]] Result<FetchedToken> RequestToken(const config::DataPipeline& pipeline,
                                                const Environment& env, RunContext& context,
                                                const net::ExtractionOptions& base);

// The key that tells one set of credentials from another: token endpoint,
// client, secret (or its file), scopes in sorted order, audience, form
// fields and how the client authenticates.
[[nodiscard]] std::string TokenCacheKey(const config::AuthSettings& auth);

}  // namespace tovalo::pipeline
