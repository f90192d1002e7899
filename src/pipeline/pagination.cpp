/*
 * Fetches a source page by page and joins the records of all pages into one ClientJSON. Each turn
 * of the loop in extractPages refuses a request already made, sends it, reads from the raw body
 * what names the next page, decodes the records, and then either ends or changes `url` and
 * `options` for the next turn. NextLink, RawJsonAt and AnswerValueAt do the reading, which has to
 * come before the body is released. A failure on any page returns before a message is built, so
 * the caller gets the joined records or an error, never both.
 */
#include "pipeline/pagination.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "core/arena.h"
#include "core/decode_budget.h"
#include "core/json_raw.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "net/request_rules.h"
#include "net/url.h"
#include "pipeline/client_json.h"
#include "pipeline/extract.h"
#include "pipeline/injection.h"
#include "pipeline/retry.h"
#include "pipeline/selection.h"
#include "pipeline/source_types.h"
#include "pipeline/transform.h"

namespace tovalo::pipeline {
namespace {

using Kind = config::PaginationSettings::Kind;

// A Link field's blanks and quoted strings read as JSON's do.
bool IsSpace(char c) { return core::IsJsonSpace(c); }
size_t SkipSpace(std::string_view t, size_t i) { return core::SkipJsonSpace(t, i); }
size_t SkipString(std::string_view t, size_t i) { return core::SkipQuoted(t, i); }

// The keys in a path as an error names them: "meta.next_cursor".
std::string PathText(const std::vector<std::string>& path) { return absl::StrJoin(path, "."); }

// How the messages of pages name a value the source gave where a link or a
// cursor belongs: as JsonKindName does, but "a list" for an array.
std::string_view KindText(const Value& v) {
  if (v.isList()) return "a list";
  if (v.isAbsent()) return "an object";
  return JsonKindName(v);
}

// A 64-bit hash of a page's body, to tell a repeated page without holding
// the one before.
uint64_t BodyHash(std::string_view body) {
  // Each byte is mixed in by an exclusive or and then a multiplication that wraps around at 64
  // bits, so the order of the bytes counts. The cast keeps a byte above 127 from being
  // sign-extended into the high bits where char is signed.
  uint64_t h = 1469598103934665603ULL;
  for (char c : body) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

// The URL a request goes to: the configured query replaced by the
// parameters, or a next page's URL as given.
std::string RequestUrl(const std::string& url, const net::ExtractionOptions& options) {
  if (options.KeepUrlQuery) return url.substr(0, url.find('#'));
  std::string out = url.substr(0, url.find_first_of("?#"));
  if (std::string query = net::EncodeQuery(options.QueryParams); !query.empty()) {
    absl::StrAppend(&out, "?", query);
  }
  return out;
}

// What tells two requests of a run apart.
std::string RequestKey(const std::string& url, const net::ExtractionOptions& options) {
  // Headers and body belong to the key because a page number or cursor may be placed there; by URL
  // alone, the second page of such a source would look like a loop.
  std::string key = absl::StrCat(options.HttpMethod, " ", RequestUrl(url, options));
  for (const auto& [name, value] : options.Headers) absl::StrAppend(&key, "\n", name, ": ", value);
  Result<std::string> body = core::ToJson(options.PostData);
  absl::StrAppend(&key, "\n", body ? *body : "");
  return key;
}

// The URL a request goes to, as an error shows it.
std::string ShownUrl(const std::string& url, const net::ExtractionOptions& options) {
  return net::MaskUrlPassword(RequestUrl(url, options));
}

std::unexpected<Error> Failure(std::string text) { return Fail("pagination: " + std::move(text)); }

}  // namespace

std::optional<std::string> NextLink(const std::vector<std::string_view>& fields) {
  for (std::string_view field : fields) {
    size_t i = 0;
    const size_t n = field.size();
    while (i < n) {
      while (i < n && (IsSpace(field[i]) || field[i] == ',')) ++i;
      if (i >= n) break;
      if (field[i] != '<') {
        // Not a link-value: skip to the next comma outside quotes.
        while (i < n && field[i] != ',') i = field[i] == '"' ? SkipString(field, i) : i + 1;
        continue;
      }
      const size_t close = field.find('>', i);
      // A "<" without its ">" ends the reading of this field only; the fields after it are still
      // tried.
      if (close == std::string_view::npos) break;
      const std::string_view target = field.substr(i + 1, close - i - 1);
      i = close + 1;
      bool relSeen = false, next = false, anchored = false;
      while (true) {
        i = SkipSpace(field, i);
        if (i >= n || field[i] == ',') break;
        // Anything that is neither ";" nor "," after a parameter is stepped over one character at
        // a time, so odd text does not lose the parameters behind it.
        if (field[i] != ';') {
          ++i;
          continue;
        }
        i = SkipSpace(field, i + 1);
        const size_t nameStart = i;
        while (i < n && field[i] != '=' && field[i] != ';' && field[i] != ',' &&
               !IsSpace(field[i])) {
          ++i;
        }
        const std::string name = core::LowerAscii(field.substr(nameStart, i - nameStart));
        i = SkipSpace(field, i);
        std::string value;
        if (i < n && field[i] == '=') {
          i = SkipSpace(field, i + 1);
          if (i < n && field[i] == '"') {
            // A backslash makes the next character part of the value, so an escaped quote does not
            // end it. A string left open runs to the end of the field.
            for (++i; i < n && field[i] != '"'; ++i) {
              if (field[i] == '\\' && i + 1 < n) ++i;
              value += field[i];
            }
            if (i < n) ++i;
          } else {
            const size_t valueStart = i;
            while (i < n && field[i] != ';' && field[i] != ',' && !IsSpace(field[i])) ++i;
            value = std::string(field.substr(valueStart, i - valueStart));
          }
        }
        // Only the first rel of a link counts: with rel="prev"; rel="next" the link is not taken
        // as the next page.
        if (name == "rel" && !relSeen) {
          relSeen = true;
          size_t at = 0;
          while (at < value.size()) {
            // Splits the value at spaces and compares whole words: in "prev next" the words start
            // at 0 and 5, and a word such as "nextpage" does not match.
            const size_t end = std::min(value.find(' ', at), value.size());
            if (core::EqualsIgnoreAsciiCase(std::string_view(value).substr(at, end - at), "next")) {
              next = true;
            }
            at = end + 1;
          }
        }
        // An anchor says the link belongs to some other resource than the page received, so such a
        // link must not move the paging on.
        if (name == "anchor") anchored = true;
      }
      if (next && !anchored) return std::string(target);
    }
  }
  return std::nullopt;
}

// Walks down one object per key and gives the value's text exactly as the page wrote it. The
// result is a view into `body` and lives no longer than it. An empty path gives the whole body
// without the blanks around it; a key not found at any step gives nullopt.
std::optional<std::string_view> RawJsonAt(std::string_view body,
                                          const std::vector<std::string>& path) {
  std::string_view current = body;
  for (const std::string& key : path) {
    std::optional<std::string_view> found;
    // The later of repeated keys wins, as in decoding.
    for (const core::RawJsonMember& member : core::RawJsonMembers(current)) {
      if (member.key == key) found = member.value;
    }
    if (!found) return std::nullopt;
    current = *found;
  }
  const size_t start = SkipSpace(current, 0);
  size_t end = current.size();
  while (end > start && IsSpace(current[end - 1])) --end;
  // The blanks are cut because extractPages tests this text for digits only, and one space would
  // make a whole number fail.
  return current.substr(start, end - start);
}

// A missing path and a body that cannot be read both give nullopt, so the caller cannot tell them
// apart and takes either as a value that was not given.
std::optional<AnswerValue> AnswerValueAt(const config::DataPipeline& pipeline,
                                         std::string_view body,
                                         const std::vector<std::string>& path) {
  // For JSON only the piece at the path is parsed, and its text is kept beside the value: a double
  // holds about 16 digits, so a longer number survives only in `raw`.
  if (pipeline.SourceType == config::SourceTypeEnum::JSON) {
    std::optional<std::string_view> raw = RawJsonAt(body, path);
    if (!raw) return std::nullopt;
    Result<Value> value = core::ParseJson(*raw);
    if (!value) return std::nullopt;
    return AnswerValue{std::move(*value), std::string(*raw)};
  }
  // Other formats have no such shortcut: each call decodes the whole body, once for every path the
  // settings ask for.
  Result<Value> tree = pipeline::ToMap(pipeline.SourceType, body);
  if (!tree) return std::nullopt;
  const Value* at = ValueAtPath(*tree, path);
  if (at == nullptr) return std::nullopt;
  // `raw` of a text is the text itself, without quotes; any other kind is written out again as
  // JSON and so may differ from what the page held.
  Result<std::string> raw =
      at->isText() ? Result<std::string>(std::string(at->asText())) : core::ToJson(*at);
  return AnswerValue{*at, raw ? *raw : std::string()};
}

// Pagination must be set, and so must Param for the page-number and offset kinds and CursorParam
// for the cursor kind, as they are read without a test. `state` may be null and `readBody` empty.
Result<pipeline::ClientJSON> extractPages(const config::DataPipeline& pipeline,
                                          const Environment& env, RunContext& context,
                                          const StatePlan* state, const PageBodyReader& readBody) {
  const config::PaginationSettings& pages = *pipeline.Pagination;
  const pipeline::ZonedTime now{context.instant, context.zone};
  // `first` keeps the request as it is before any page parameter, with the state's values in it.
  // The cursor kind goes back to it for every page.
  net::ExtractionOptions first = RequestOptions(pipeline, now);
  if (state != nullptr) InjectStateValues(*state, first);
  net::ExtractionOptions options = first;
  std::string url = pipeline.Source;
  const bool counted = pages.Type == Kind::kPageNumber || pages.Type == Kind::kOffset;
  // Without a configured start an offset begins at 0 and a page number at 1.
  int64_t number = pages.Start.value_or(pages.Type == Kind::kOffset ? 0 : 1);
  if (counted) Inject(*pages.Param, Value::Number(static_cast<double>(number)), options);
  if (pages.PageSizeParam && pages.PageSize) {
    Inject(*pages.PageSizeParam, Value::Number(static_cast<double>(*pages.PageSize)), options);
  }
  // Taken once from the configured source, so each later link is compared with the source and not
  // with the page before it. A failure here matters only when a next URL has to be followed.
  Result<std::string> firstOrigin = net::OriginOf(pipeline.Source);

  auto arena = std::make_shared<core::Arena>();
  // The records of the pages so far: as decoded values in `arena`, or as
  // their text, each page's tree then living only until its records are
  // written (its arena of its own), so that a run of many pages holds about
  // the size of its records, not the two or three times a tree takes.
  std::vector<Value> records;
  std::optional<MessageBuilder> texts;
  core::DecodeBudget textBudget = core::DecodeBudget::ForBody(kMaxRunBodyBytes);
  if (RecordsMayBeText(pipeline)) {
    texts.emplace(pipeline.PrimaryFields, pipeline.Separator, pipeline.IsMultiple, pipeline.GroupBy,
                  *arena, textBudget);
  }
  std::map<std::string, int> requested;  // request -> the page that made it
  std::optional<std::pair<uint64_t, size_t>> previous;
  size_t bodyBytes = 0;
  int emptyInARow = 0;
  int64_t recordsSeen = 0;
  constexpr const char* kNothingSent = "nothing was sent";
  for (int page = 1;; ++page) {
    context.page = page;
    const std::string key = RequestKey(url, options);
    // Tested before the wait and the request, so a loop costs no further call. If page 4 would
    // repeat the request of page 2, the error names both.
    if (auto seen = requested.find(key); seen != requested.end()) {
      return Failure(
          absl::StrFormat("the source named the request of page %d again at page %d (a "
                          "loop: %s); nothing was sent",
                          seen->second, page, ShownUrl(url, options)));
    }
    requested.emplace(key, page);
    if (page > 1 && pages.Interval > absl::ZeroDuration()) {
      TOVALO_RETURN_IF_ERROR(Wait(context, env, env.clock->Now(), pages.Interval));
    }
    // Comes after the pause between pages, so a stop that arrives during it is seen before the
    // next request.
    if (context.stop.stop_requested()) return Fail("run cancelled: the service is stopping");
    const std::string before =
        page > 1 ? absl::StrFormat("page %d after %d pages", page, page - 1) : std::string();
    TOVALO_ASSIGN_OR_RETURN(net::SourceAnswer answer,
                            RequestWithRetries(context, env, pipeline, url, options, before,
                                               page > 1 ? kNothingSent : ""));
    ++context.figures.pages;
    bodyBytes += answer.body.size();
    // The sum runs over all pages, with each body counted once it has arrived.
    if (bodyBytes > kMaxRunBodyBytes) {
      return Failure(absl::StrFormat(
          "pages passed the limit of 512 MiB of body per run at page %d; nothing was sent", page));
    }
    // Hash and length together stand for the body, and only the page just before is compared.
    // Pages that alternate are left to the check of repeated requests and to the page limit.
    const std::pair<uint64_t, size_t> fingerprint{BodyHash(answer.body), answer.body.size()};
    if (previous && *previous == fingerprint) {
      // Leaves before this page is decoded, so the records of the repeated page are not added
      // twice.
      if (pages.EndOnRepeatedPage) break;
      std::string why;
      if (counted) {
        why = absl::StrFormat(": the source seems to ignore the page parameter \"%s\" (%s)",
                              pages.Param->In == config::RequestInjection::Place::kBody
                                  ? PathText(pages.Param->Path)
                                  : pages.Param->Name,
                              config::PlaceName(pages.Param->In));
      }
      return Failure(absl::StrFormat("page %d came back identical to page %d%s; nothing was sent",
                                     page, page - 1, why));
    }
    previous = fingerprint;

    // Values that name the next page are read before the body goes to the
    // decoder.
    std::optional<std::string> next;  // a URL (linkHeader, nextUrl) or a token (cursor)
    bool more = true;
    std::optional<int64_t> total;
    auto read = [&](const std::vector<std::string>& path) {
      return AnswerValueAt(pipeline, answer.body, path);
    };
    if (!pages.HasMorePath.empty()) {
      if (std::optional<AnswerValue> hasMore = read(pages.HasMorePath)) {
        // Only false or the text "false" ends the paging. A missing member, null or 0 leaves
        // `more` true, and the other rules decide.
        more = !((hasMore->value.isBool() && !hasMore->value.asBool()) ||
                 (hasMore->value.isText() && hasMore->value.asText() == "false"));
      }
    }
    if (!pages.TotalPath.empty()) {
      if (std::optional<AnswerValue> got = read(pages.TotalPath)) {
        // A value that is neither a number nor a text gives NaN and leaves `total` unset, and the
        // paging then ends by its other rules.
        double n = got->value.isNumber() ? got->value.asNumber() : std::nan("");
        if (got->value.isText()) n = std::atof(std::string(got->value.asText()).c_str());
        if (std::isfinite(n)) total = static_cast<int64_t>(n);
      }
    }
    switch (pages.Type) {
      case Kind::kLinkHeader:
        next = NextLink(answer.headers.All("Link"));
        break;
      case Kind::kNextUrl: {
        std::optional<AnswerValue> got = read(pages.NextUrlPath);
        // A missing, null or empty value is the usual sign of the last page and leaves `next`
        // unset. Any other kind than a text is an error, as ending quietly there could drop pages.
        if (got && !got->value.isNull() && !(got->value.isText() && got->value.asText().empty())) {
          if (!got->value.isText()) {
            return Failure(absl::StrFormat("%s is %s, not a URL; nothing was sent",
                                           PathText(pages.NextUrlPath), KindText(got->value)));
          }
          next = std::string(got->value.asText());
        }
        break;
      }
      case Kind::kCursor: {
        std::optional<AnswerValue> got = read(pages.CursorPath);
        if (got && !got->value.isNull() && !(got->value.isText() && got->value.asText().empty())) {
          if (got->value.isText()) {
            next = std::string(got->value.asText());
          } else if (got->value.isNumber()) {
            // The exact digits as the page wrote them: a double would round
            // a long token.
            const bool whole =
                !got->raw.empty() && got->raw.find_first_not_of("-0123456789") == std::string::npos;
            if (!whole) {
              return Failure(
                  absl::StrFormat("cursor %s is a number that cannot be copied exactly; "
                                  "ask the API for a text cursor; nothing was sent",
                                  got->raw));
            }
            next = got->raw;
          } else {
            return Failure(absl::StrFormat("%s is %s, not a cursor; nothing was sent",
                                           PathText(pages.CursorPath), KindText(got->value)));
          }
        }
        break;
      }
      case Kind::kPageNumber:
      case Kind::kOffset:
        break;
    }

    if (readBody) {
      // Has to run before the body is released below. The last argument is the count of records on
      // the earlier pages, which is also the zero-based position of this page's first record in
      // the run.
      TOVALO_RETURN_IF_ERROR(readBody(answer.body, page, static_cast<size_t>(recordsSeen)));
    }
    auto pageFailed = [&](const Error& error) {
      // A failure on the first page keeps its message unchanged; later ones add how far the run
      // had come.
      if (page == 1) return Fail(error);
      return Fail(absl::StrFormat("%s (page %d after %d pages; nothing was sent)", error.message(),
                                  page, page - 1));
    };
    // Declared before the page's records, which go first.
    core::Arena pageArena;
    // With `texts` the decoded values go into the page's own arena and are gone at the end of this
    // turn. Otherwise they go into the shared arena, since `records` refers to them until the
    // message is built.
    Result<std::vector<Value>> selected =
        pipeline::DecodeRecords(pipeline.SourceType, answer.body, pipeline.DataPath,
                                pipeline.RecordTag, texts ? &pageArena : arena.get());
    if (!selected) return pageFailed(selected.error());
    const size_t found = selected->size();
    // The swap gives the memory back at once, which clear() need not do. The records are still
    // used after this, so they must not point into the body; answer.url stays usable.
    std::string().swap(answer.body);
    if (texts) {
      for (const Value& record : *selected) {
        if (Status added = texts->Add(record); !added) return pageFailed(added.error());
      }
    } else {
      for (Value& record : *selected) records.push_back(std::move(record));
    }
    recordsSeen += static_cast<int64_t>(found);

    if (counted) {
      // Without a PageSize the comparison is with 0, which no count is below, so the rule never
      // applies.
      const bool shortPage =
          pages.StopOnShortPage && static_cast<int64_t>(found) < pages.PageSize.value_or(0);
      // An offset is compared by position, a page number by the records seen so far: at offset 200
      // with 50 records and a total of 250, 250 >= 250 ends the run without another request.
      const bool reachedTotal =
          total && (pages.Type == Kind::kOffset ? number + static_cast<int64_t>(found) >= *total
                                                : recordsSeen >= *total);
      if (found == 0 || shortPage || reachedTotal || !more) break;
      // An offset moves on by the records received, not by the page size: 60 records at offset 100
      // lead to 160 even when 100 were asked for.
      number += pages.Type == Kind::kOffset ? static_cast<int64_t>(found) : 1;
    } else if (!next || !more) {
      break;
    }
    if (!counted) {
      emptyInARow = found == 0 ? emptyInARow + 1 : 0;
      // Here an empty page does not end the paging by itself. With MaxEmptyPages at 2, two in a
      // row pass and the third fails; a page with records sets the count back to 0.
      if (emptyInARow > pages.MaxEmptyPages) {
        return Failure(
            absl::StrFormat("%d pages in a row without records while the source still "
                            "named a next page; nothing was sent",
                            emptyInARow));
      }
    }
    // Comes after the tests for the end, so a source that finishes exactly on the last allowed
    // page succeeds. With PublishOnLimit the pages fetched so far are used.
    if (page >= pages.MaxPages) {
      if (pages.PublishOnLimit) break;
      return Failure(absl::StrFormat(
          "stopped at the limit of %d pages while the source still named a next page; nothing "
          "was sent (raise pagination.maxPages, or set pagination.onLimit to \"publish\")",
          pages.MaxPages));
    }

    if (counted) {
      // Changes the same options each time: Inject replaces the value of the page before, so the
      // parameter does not pile up.
      Inject(*pages.Param, Value::Number(static_cast<double>(number)), options);
    } else if (pages.Type == Kind::kCursor) {
      // Starting again from `first` leaves nothing of the earlier cursor behind. The page size is
      // not part of `first` and has to be put in again.
      options = first;
      if (pages.PageSizeParam && pages.PageSize) {
        Inject(*pages.PageSizeParam, Value::Number(static_cast<double>(*pages.PageSize)), options);
      }
      const bool inBody = pages.CursorParam->In == config::RequestInjection::Place::kBody;
      Inject(*pages.CursorParam,
             inBody && next->find_first_not_of("-0123456789") == std::string::npos
                 ? Value::Number(std::strtod(next->c_str(), nullptr))
                 : Value::Text(*next),
             options);
    } else {
      Result<std::string> resolved = net::ResolveReference(answer.url, *next);
      if (!resolved) {
        return Failure(absl::StrFormat("the next page's URL cannot be read: %s; nothing was sent",
                                       resolved.error().message()));
      }
      Result<std::string> origin = net::OriginOf(*resolved);
      if (!origin || !firstOrigin) {
        return Failure("the next page's URL cannot be read; nothing was sent");
      }
      if (*origin != *firstOrigin) {
        // Going from https to http is refused even with AllowOtherOrigin, as the request would
        // then travel unencrypted.
        const bool downgrade = firstOrigin->starts_with("https:") && origin->starts_with("http:");
        if (downgrade || !pages.AllowOtherOrigin) {
          return Failure(absl::StrFormat(
              "the next page is on another origin (%s); not followed%s", *origin,
              downgrade ? " (https to http is never followed)"
                        : " (set pagination.allowOtherOrigin to follow it without credentials)"));
        }
        // Another origin gets no credentials meant for the source.
        std::erase_if(options.Headers, [](const auto& header) {
          return net::IsSensitiveOnRedirect(net::CanonicalHeaderKey(header.first));
        });
      }
      url = *resolved;
      // From here on the link's own query is used as it stands; the configured parameters would
      // otherwise replace the part that names the page.
      options.KeepUrlQuery = true;
    }
  }
  if (texts) {
    ClientJSON message = texts->Finish(MessageMeta(pipeline));
    // The builder was given this arena, so the message takes over its ownership and keeps it alive
    // after this function returns.
    message.Storage = std::move(arena);
    return message;
  }
  return BuildMessage(pipeline, std::move(records), std::move(arena));
}

}  // namespace tovalo::pipeline
