/*
 * Asks the app service for a newer version, downloads it into the working folder, and repeats the
 * check from a background thread. GetLatestUpdateVersion returns an empty text when there is
 * nothing newer, and DownloadLatestUpdate returns the steps the user then takes by hand. Both run
 * CheckPlainVersionName, because the version becomes part of a file name. The periodic task only
 * logs what it finds and downloads nothing; BackgroundTask owns both that task and the thread it
 * runs on.
 */
#include "update/updates.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "core/json_reader.h"
#include "core/logger.h"
#include "core/text.h"
#include "core/value.h"
#include "net/http_client.h"
#include "update/version.h"

namespace tovalo::update {
namespace {

// Reads the answer of the version check as a LatestVersion: an object whose
// member "name" is matched without regard to letter case (the exact "name"
// first); other members are ignored, and null reads as an empty answer.
Result<LatestVersion> DecodeLatestVersion(std::string_view body) {
  auto document = core::ParseJson(body);
  if (!document) {
    return Fail(absl::StrCat("cannot decode the latest version: ", document.error().message()));
  }
  LatestVersion latest;
  // Null and a missing name are not errors: both give a default LatestVersion, and the caller's
  // IsNewer decides what that means.
  if (document->isNull()) return latest;
  if (!document->isMap()) {
    return Fail("cannot decode the latest version: the answer is not a JSON object");
  }
  const Value* name = document->Find("name");
  if (name == nullptr) {
    // Reached only without an exact "name"; of several spellings such as "Name" and "NAME", the
    // first in the order of entries() is taken.
    for (const auto& entry : document->entries()) {
      if (core::EqualsIgnoreAsciiCase(entry.key(), "name")) {
        name = &entry.value();
        break;
      }
    }
  }
  if (name == nullptr || name->isNull()) return latest;
  if (!name->isText()) return Fail("cannot decode the latest version: \"name\" is not a string");
  latest.Name = std::string(name->asText());
  return latest;
}

// What both app-service requests share.
net::HttpOptions AppServiceOptions(const AppServiceLimits& limits) {
  // The total timeout is left to the callers, since a check and a download have separate limits.
  net::HttpOptions options;
  options.maxRedirects = limits.maxRedirects;
  options.connectTimeout = absl::FromChrono(limits.connectTimeout);
  options.bodyOnlyForStatus200 = true;
  return options;
}

std::string Instructions(std::string_view newVersion, std::string_view productName) {
  const std::string newAppFileName = NewAppFileName(productName, newVersion);
  const std::string oldAppFileName = OldAppFileName(productName);
  return absl::StrCat(
      absl::StrFormat("Successfully downloaded version %s to this folder.\n", newVersion),
      absl::StrFormat("- Delete '%s'\n", oldAppFileName),
      absl::StrFormat("- Rename '%s' to '%s'\n", newAppFileName, oldAppFileName),
      "then run the app as usual\n");
}

}  // namespace

Status CheckPlainVersionName(std::string_view name) {
  // A single dot is allowed, so ".." needs its own test: "1.2.0-rc.1" passes, "1..2" and an empty
  // name do not.
  bool plain = !name.empty() && name.find("..") == std::string_view::npos;
  for (char c : name) {
    // With no slash, backslash or colon allowed, the name cannot point out of the working folder.
    // The ranges are written out because isalnum would depend on the locale.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) && c != '.' &&
        c != '-' && c != '+' && c != '_') {
      plain = false;
    }
  }
  if (plain) return {};
  return Fail(absl::StrCat("the app service named the version ", QuoteForMessage(name),
                           ", which is not a plain version name (only ASCII letters, digits, "
                           "\".\", \"-\", \"+\" and \"_\", without \"..\")"));
}

std::string NewAppFileName(std::string_view productName, std::string_view version,
                           const Platform& platform) {
  // Product "Tovalo" at version "1.2.0" gives "tovalo_v1.2.0" on Linux and "tovalo_v1.2.0.exe" on
  // Windows.
  return absl::StrFormat("%s_v%s%s", core::LowerAscii(productName), version,
                         platform.executableSuffix);
}

std::string OldAppFileName(std::string_view productName, const Platform& platform) {
  return absl::StrFormat("%s%s", core::LowerAscii(productName), platform.executableSuffix);
}

Result<std::string> GetLatestUpdateVersion(const std::string& appServiceBaseUrl,
                                           const std::string& currentVersion,
                                           const std::string& productName,
                                           const AppServiceLimits& limits) {
  net::HttpRequest request;
  request.url = absl::StrFormat("%s/product/versions/%s/view-latest/?%s", appServiceBaseUrl,
                                productName, PlatformQuery(kBuildPlatform));
  net::HttpOptions options = AppServiceOptions(limits);
  options.totalTimeout = absl::FromChrono(limits.checkTimeout);

  std::string body;
  auto status = net::HttpFetch(request, options, [&](std::string_view piece) -> Status {
    // Tested before the piece is added, so the body never outgrows the limit: with a limit of 100
    // and 90 bytes held, a piece of 10 fits and one of 11 ends the request.
    if (body.size() + piece.size() > limits.maxCheckAnswerBytes) {
      return Fail(absl::StrFormat("the latest version answer is larger than %d bytes",
                                  limits.maxCheckAnswerBytes));
    }
    body.append(piece);
    return {};
  });
  if (!status) return Fail(status.error());
  if (*status != 200) {
    return Fail(absl::StrFormat("latest version check failed with status code: %d", *status));
  }

  auto latest = DecodeLatestVersion(body);
  if (!latest) return Fail(latest.error());
  auto newer = latest->IsNewer(currentVersion);
  if (!newer) return Fail(newer.error());
  // Nothing newer is a success with an empty text, so callers must test for empty as well as for
  // an error.
  if (!*newer) return std::string();
  // Only a version about to be offered is checked; a name that is not newer goes no further and
  // cannot fail the call.
  if (auto plain = CheckPlainVersionName(latest->Name); !plain) return Fail(plain.error());
  return latest->Name;
}

Result<std::string> DownloadLatestUpdate(const std::string& appServiceBaseUrl,
                                         const std::string& newVersion,
                                         const std::string& productName,
                                         const AppServiceLimits& limits) {
  net::HttpRequest request;
  request.url = absl::StrFormat("%s/product/versions/%s/download-latest/?%s", appServiceBaseUrl,
                                productName, PlatformQuery(kBuildPlatform));
  // Must stay ahead of the fopen below, which uses the version as part of a path.
  if (auto plain = CheckPlainVersionName(newVersion); !plain) return Fail(plain.error());

  // The file is made before the request, so that a folder we cannot write to
  // fails before anything is downloaded.
  const std::string newAppFileName = NewAppFileName(productName, newVersion);
  // The path is relative, so the file lands in the current working folder, and an existing file of
  // that name is emptied.
  std::FILE* file = std::fopen(newAppFileName.c_str(), "wb+");
  if (file == nullptr) {
    return Fail(absl::StrCat("open ", newAppFileName, ": ", std::strerror(errno)));
  }
  // Every failure after the open has to leave through here, or a partial file stays behind. It
  // captures `file` by reference, so once that is set to null it removes the file without closing
  // it again.
  auto discard = [&](Error error) -> Result<std::string> {
    if (file != nullptr) std::fclose(file);
    std::remove(newAppFileName.c_str());
    return Fail(std::move(error));
  };

  net::HttpOptions options = AppServiceOptions(limits);
  options.totalTimeout = absl::FromChrono(limits.downloadTimeout);
  options.stallTimeout = absl::FromChrono(limits.downloadStallTimeout);
  options.decodedRedirectTarget = true;
  auto status = net::HttpFetch(request, options, [&](std::string_view piece) -> Status {
    // A short count means the write failed, for example on a full disk; the error returned here
    // comes back as the failure of the whole fetch.
    if (std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) {
      return Fail(absl::StrCat("write ", newAppFileName, ": ", std::strerror(errno)));
    }
    return {};
  });
  if (!status) return discard(status.error());
  if (*status != 200) {
    return discard(Error(
        absl::StrFormat("%s update download failed with status code %d", newVersion, *status)));
  }
  const std::string instructions = Instructions(newVersion, productName);
  // Bytes still in the buffer may fail only now, so success cannot be reported before both calls.
  // errno is saved after each because fclose may overwrite it, and the file is closed even when
  // the flush failed.
  const bool flushed = std::fflush(file) == 0;
  const int flushErrno = errno;
  const bool closed = std::fclose(file) == 0;
  const int closeErrno = errno;
  // Tells discard that the stream is gone; closing it a second time would be undefined.
  file = nullptr;
  if (!flushed || !closed) {
    // If both calls failed, the flush error is the one reported, as it came first.
    return discard(Error(absl::StrCat("write ", newAppFileName, ": ",
                                      std::strerror(!flushed ? flushErrno : closeErrno))));
  }
  if (kBuildPlatform.needsExecutableMode) {
    // Only now that every byte is in: a half-written file must never be one
    // that can be started.
    std::error_code ec;
    // Adds the owner's bit and keeps the others, so a mode of 0644 becomes 0744.
    std::filesystem::permissions(newAppFileName, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add, ec);
    if (ec) return discard(Error(absl::StrCat("chmod ", newAppFileName, ": ", ec.message())));
  }
  return instructions;
}

std::unique_ptr<schedule::Task> MakeNewVersionCheckTask(const std::string& appServiceBaseUrl,
                                                        const std::string& currentVersion,
                                                        const std::string& productName,
                                                        std::chrono::nanoseconds interval,
                                                        const AppServiceLimits& limits) {
  // Everything is captured by value: the work runs later on another thread, when the strings
  // behind the reference parameters may be gone.
  auto work = [appServiceBaseUrl, currentVersion, productName, limits] {
    core::Log("Checking For new version");
    auto newVersion =
        GetLatestUpdateVersion(appServiceBaseUrl, currentVersion, productName, limits);
    // A failed check ends in a log line and goes no further, so an unreachable service does not
    // disturb the program.
    if (!newVersion) {
      core::Log(newVersion.error().message());
    } else if (!newVersion->empty()) {
      core::Logf("=======\n\nA new version %s is available for download\n\n==========",
                 *newVersion);
    }
    core::Log("Done checking new version");
  };
  return std::make_unique<schedule::Task>(absl::FromChrono(interval), std::move(work));
}

BackgroundTask::BackgroundTask(std::unique_ptr<schedule::Task> task) : task_(std::move(task)) {
  // The thread gets a plain pointer to the task, which is valid because Stop joins the thread
  // before task_ is destroyed.
  thread_ = std::thread([t = task_.get()] { t->Start(); });
}

// Destroying a std::thread that is still joinable ends the program, so the join cannot be left to
// the owner.
BackgroundTask::~BackgroundTask() { Stop(); }

void BackgroundTask::Stop() {
  // After the first join the thread is no longer joinable, so an explicit Stop followed by the
  // destructor's is harmless.
  if (!thread_.joinable()) return;
  // The task is told to stop before the join, which waits until Start returns. The task's own work
  // must not call this, since a thread cannot join itself.
  task_->Stop();
  thread_.join();
}

}  // namespace tovalo::update
