/*
 * Gets an access token by the client-credentials grant and turns the endpoint's answer into a
 * FetchedToken with a lifetime. RequestToken drives the exchange: it settles the secret, builds
 * the form and the headers, sends them through env.source and hands the status and body to
 * ParseTokenAnswer, again and again while the retry settings allow. The secret read from a file
 * and the encoded credentials are registered with core::RegisterSecret before the request that
 * carries them. TokenCacheKey makes no request; it only tells sets of credentials apart.
 */
#include "pipeline/oauth2.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "core/json_reader.h"
#include "core/secrets.h"
#include "core/text.h"
#include "net/request_rules.h"
#include "net/url.h"
#include "pipeline/retry.h"

namespace tovalo::pipeline {
namespace {

// The bytes of "error" and "error_description" an error shows at most.
constexpr size_t kShownErrorCodeBytes = 100;
constexpr size_t kShownErrorDescriptionBytes = 200;

std::string Prefix(std::string_view shownUrl) {
  return absl::StrFormat("oauth2: token request to \"%s\": ", shownUrl);
}

// A status for which StatusText gives nothing stays a bare number, with no trailing space.
std::string StatusWords(long status) {
  std::string words = absl::StrCat("status ", status);
  if (std::string_view text = net::StatusText(status); !text.empty()) {
    absl::StrAppend(&words, " ", std::string(text));
  }
  return words;
}

// "expires_in" as seconds: a number, or a text of digits with an optional
// fraction; nullopt for anything else.
std::optional<double> Seconds(const Value& value) {
  if (value.isNumber()) return value.asNumber();
  if (!value.isText()) return std::nullopt;
  const std::string text(core::TrimAsciiWhitespace(value.asText()));
  // The characters are tested first because SimpleAtod also takes signs, exponents, "inf" and
  // "nan". So "3600.5" goes on, while "-5" and "1e3" end here.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) {
    return std::nullopt;
  }
  double seconds = 0;
  // Catches what the character test lets through, such as "1.2.3" or a lone ".".
  if (!absl::SimpleAtod(text, &seconds)) return std::nullopt;
  return seconds;
}

}  // namespace

// Both parts are escaped before they are joined, so the one bare ":" is the separator: id "a:b"
// and secret "c" give the base64 of "a%3Ab:c". RequestToken relies on the six characters of "Basic
// " in front.
std::string ClientBasicCredentials(std::string_view clientId, std::string_view clientSecret) {
  return "Basic " + absl::Base64Escape(absl::StrCat(net::QueryEscape(clientId), ":",
                                                    net::QueryEscape(clientSecret)));
}

std::string TokenRequestBody(const config::AuthSettings& auth, std::string_view clientSecret) {
  std::vector<std::pair<std::string, std::string>> form;
  form.emplace_back("grant_type", "client_credentials");
  if (!auth.Scopes.empty()) form.emplace_back("scope", absl::StrJoin(auth.Scopes, " "));
  if (!auth.Audience.empty()) form.emplace_back("audience", auth.Audience);
  // A name here that equals one set above is added as a further pair; it does not replace the
  // earlier one.
  for (const auto& [name, value] : auth.TokenParams) form.emplace_back(name, value);
  if (auth.ClientAuthInBody) {
    form.emplace_back("client_id", auth.ClientId);
    form.emplace_back("client_secret", std::string(clientSecret));
  }
  return net::EncodeForm(std::move(form));
}

Result<FetchedToken> ParseTokenAnswer(long status, std::string_view body,
                                      std::string_view shownUrl) {
  const std::string prefix = Prefix(shownUrl);
  // Tested before the body is read, so a redirect fails in the same way whatever its body holds.
  if (status >= 300 && status <= 399) {
    return Fail(absl::StrCat(prefix, StatusWords(status),
                             ": the token endpoint redirects; its redirects are not followed, so "
                             "that the credentials go nowhere else (write the final URL in "
                             "tokenUrl)"));
  }
  // A body that is not JSON is no error yet: for a failed status it only means there is no "error"
  // member to quote, and the start of the body is shown instead.
  Result<Value> parsed = core::ParseJson(body);
  if (status < 200 || status > 299) {
    std::string why = StatusWords(status);
    const Value* code = parsed && parsed->isMap() ? parsed->Find("error") : nullptr;
    if (code != nullptr && code->isText()) {
      absl::StrAppend(&why, ": ", net::ShownBody(code->asText(), kShownErrorCodeBytes));
      const Value* description = parsed->Find("error_description");
      if (description != nullptr && description->isText() && !description->asText().empty()) {
        absl::StrAppend(&why, " (",
                        net::ShownBody(description->asText(), kShownErrorDescriptionBytes), ")");
      }
    } else if (!body.empty()) {
      absl::StrAppend(&why, ": ", net::ShownBody(body));
    }
    return Fail(prefix + why);
  }
  if (!parsed || !parsed->isMap()) {
    return Fail(prefix + "the answer is not a JSON object");
  }
  const Value* token = parsed->Find("access_token");
  if (token == nullptr || !token->isText() || token->asText().empty()) {
    return Fail(prefix + "the answer has no access_token");
  }
  // The token is refused, not trimmed: blanks at its ends would otherwise change it on the way
  // into a header.
  if (!net::ValidHeaderValue(token->asText()) ||
      token->asText() != core::TrimAsciiWhitespace(token->asText())) {
    return Fail(prefix + "the access_token holds characters a header cannot carry");
  }
  // Only a missing token_type passes. A null one is there but is not a text, so it fails, unlike a
  // null expires_in, which counts as absent.
  if (const Value* type = parsed->Find("token_type"); type != nullptr) {
    if (!type->isText() || core::LowerAscii(type->asText()) != "bearer") {
      const std::string shown =
          type->isText() ? net::ShownBody(type->asText(), 40) : std::string("not a text");
      return Fail(
          absl::StrFormat("%stoken_type \"%s\" is not supported (only Bearer is)", prefix, shown));
    }
  }
  FetchedToken fetched{std::string(token->asText()), kTokenLifetimeUnsaid};
  if (const Value* expires = parsed->Find("expires_in"); expires != nullptr && !expires->isNull()) {
    std::optional<double> seconds = Seconds(*expires);
    // Zero is allowed. The finite test is needed for texts too, since some hundreds of digits read
    // as infinity.
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0) {
      return Fail(prefix + "expires_in is not a number of seconds");
    }
    // Caps the lifetime at 1e10 seconds, about 317 years: an answer of 1e12 is taken as 1e10.
    fetched.lifetime = absl::Seconds(std::min(*seconds, 1e10));
  }
  return fetched;
}

Result<std::string> ReadSecretFile(const std::string& path, std::string_view what) {
  auto fail = [&](std::string_view reason) {
    return Fail(absl::StrFormat("auth: cannot read %s \"%s\": %s", what, path, reason));
  };
  // Cleared so that a failure below does not report a code left by some earlier call. If the
  // stream sets none, the fixed wording is used.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail(errno != 0 ? std::generic_category().message(errno) : "cannot open it");
  }
  // One byte more than the limit is asked for, which shows an oversized file without asking for
  // its size: 16384 bytes pass, 16385 fail, and no more than that is read.
  std::string text(kMaxSecretFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end and fail bits, which is the normal case; only the
  // bad bit means a read error.
  if (in.bad()) {
    return fail(errno != 0 ? std::generic_category().message(errno) : "read error");
  }
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxSecretFileBytes) {
    return fail(absl::StrFormat("the file is larger than %d KiB, the most it may hold",
                                kMaxSecretFileBytes >> 10));
  }
  // One line end goes and no more: "abc\n\n" becomes "abc\n", and other blanks stay part of the
  // secret.
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  // Tested after the cut, so a file with nothing but a newline counts as empty.
  if (text.empty()) return fail("the file is empty");
  return text;
}

// pipeline.Auth must be set, as it is read without a test. The secret file is read once per call,
// so all attempts of one call use the same secret and a changed file takes effect at the next
// call.
Result<FetchedToken> RequestToken(const config::DataPipeline& pipeline, const Environment& env,
                                  RunContext& context, const net::ExtractionOptions& base) {
  const config::AuthSettings& auth = *pipeline.Auth;
  std::string secret = auth.ClientSecret;
  if (!auth.ClientSecretFile.empty()) {
    TOVALO_ASSIGN_OR_RETURN(secret, ReadSecretFile(auth.ClientSecretFile, "client secret file"));
    core::RegisterSecret(secret);
  }
  net::ExtractionOptions options = base;
  options.HttpMethod = "POST";
  options.QueryParams.clear();
  options.KeepUrlQuery = true;
  options.PostData = Value::EmptyMap();
  options.RawBody = TokenRequestBody(auth, secret);
  // The assignment drops every header that came with `base`, so the source's own credentials do
  // not reach the token endpoint.
  options.Headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  if (!auth.ClientAuthInBody) {
    const std::string credentials = ClientBasicCredentials(auth.ClientId, secret);
    // Registers the base64 alone, without "Basic ", so that it is known as a secret wherever it
    // appears by itself.
    core::RegisterSecret(credentials.substr(6));
    options.Headers.emplace("Authorization", credentials);
  }
  options.FollowRedirects = false;
  options.CredentialsToSameOriginOnly = true;
  options.MaxBodyBytes = kMaxTokenAnswerBytes;
  options.ResponseTimeout = kTokenRequestTimeout;

  const config::RetrySettings* retry = pipeline.Retry ? &*pipeline.Retry : nullptr;
  for (int attempt = 1;; ++attempt) {
    net::ExtractionCall call;
    call.connections = &context.connections;
    Result<net::SourceAnswer> answer = env.source->Exchange(auth.TokenUrl, options, call);
    Result<FetchedToken> token =
        answer ? ParseTokenAnswer(answer->status, answer->body, answer->shownUrl)
               : Result<FetchedToken>(Fail(absl::StrCat("oauth2: ", answer.error().message())));
    // Attempts counts the first try: with 3 there are at most two waits. Without retry settings
    // the first outcome is final.
    if (token || retry == nullptr || attempt >= retry->Attempts) return token;
    const long status = answer ? answer->status : 0;
    // The status must be of a passing kind and listed in `on`, so a 401 is not tried again even
    // when listed, nor is a 200 whose body could not be used.
    const bool mayPass =
        answer ? (status == 408 || status == 429 || status >= 500) &&
                     std::find(retry->On.begin(), retry->On.end(), status) != retry->On.end()
               : call.failure == net::HttpFailure::kTransport && retry->OnConnectionErrors;
    if (!mayPass) return token;
    const absl::Time now = env.clock->Now();
    const absl::Duration wait = BackoffDelay(*retry, attempt, context.random);
    // A wait that would end past the deadline is not begun, and the caller gets the endpoint's own
    // error instead of one about time.
    if (now + wait > context.waitDeadline) return token;
    TOVALO_RETURN_IF_ERROR(Wait(context, env, now, wait));
  }
}

// Sorting a copy of the scopes lets "a b" and "b a" share a key. With a secret file the path
// stands for the secret, so new contents leave the key as it was; without one the key holds the
// secret itself. The "file:" and "secret:" marks keep a path from matching a secret of the same
// text.
std::string TokenCacheKey(const config::AuthSettings& auth) {
  std::vector<std::string> scopes = auth.Scopes;
  std::sort(scopes.begin(), scopes.end());
  std::string key = absl::StrCat(
      auth.TokenUrl, "\n", auth.ClientId, "\n", auth.ClientSecretFile.empty() ? "secret:" : "file:",
      auth.ClientSecretFile.empty() ? auth.ClientSecret : auth.ClientSecretFile, "\n",
      absl::StrJoin(scopes, " "), "\n", auth.Audience, "\n",
      auth.ClientAuthInBody ? "body" : "basic");
  for (const auto& [name, value] : auth.TokenParams) absl::StrAppend(&key, "\n", name, "=", value);
  return key;
}

}  // namespace tovalo::pipeline
