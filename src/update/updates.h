#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "schedule/task.h"
#include "update/platform.h"

// Asking the app service for the latest version of the product and
// downloading it.
//
// The app service answers two GET endpoints under its base URL (no trailing
// slash):
//   <base>/product/versions/<product>/view-latest/?<platform query>
//     200 with a JSON object whose member "name" (any letter case) is the
//     latest version;
//   <base>/product/versions/<product>/download-latest/?<platform query>
//     200 with the executable as the body.
// The platform query names the build's own target (see PlatformQuery), e.g.
// "architecture=amd64&operating_system=linux".
namespace tovalo::update {

// Bounds on the app-service requests, so that a service that never answers
// cannot hold the start-up or the periodic check for ever.
struct AppServiceLimits {
  // Each TCP (and TLS) connection must be made within this.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  // The whole version check, redirects included.
  std::chrono::milliseconds checkTimeout{std::chrono::seconds(30)};
  // The download fails when less than one byte a second arrives for this long
  // (the wait for the answer included) ...
  std::chrono::seconds downloadStallTimeout{60};
  // ... or when it takes longer than this in all.
  std::chrono::milliseconds downloadTimeout{std::chrono::minutes(30)};
  // Redirects followed by either request; one more fails with
  // "stopped after 10 redirects".
  int maxRedirects = 10;
  // The version check's answer is read into memory up to this size.
  size_t maxCheckAnswerBytes = 1 << 20;
};

// GetLatestUpdateVersion asks the app service for the latest version of
// `productName` and yields its name when it is newer than `currentVersion`,
// "" when it is not.
//
// Errors: the transport's (`Get "<url>": ...`), "latest version check failed
// with status code: %d" for any final status but 200, a JSON or size error of
// the answer, the version parse error of either version (a missing "name" is
// the parse error of ""), and a newer name that is not a plain version (see
// CheckPlainVersionName).
[[nodiscard]] Result<std::string> GetLatestUpdateVersion(const std::string& appServiceBaseUrl,
                                                         const std::string& currentVersion,
                                                         const std::string& productName,
                                                         const AppServiceLimits& limits = {});

// DownloadLatestUpdate refuses a `newVersion` that is not a plain version,
// then creates (or empties) NewAppFileName(productName, newVersion) in the
// working directory, downloads the latest executable into it and yields the
// instructions for replacing the running executable (OldAppFileName). On
// Linux the file is made executable for its owner once it is complete, never
// before.
//
// On a redirect the request line carries the location's path decoded (see
// HttpOptions::decodedRedirectTarget). Any failure after the file was
// created (status other than 200: "%s update download failed with status code
// %d"; transport, write or close error) removes the file, so that no truncated
// executable is left that looks like the new version.
[[nodiscard]] Result<std::string> DownloadLatestUpdate(const std::string& appServiceBaseUrl,
                                                       const std::string& newVersion,
                                                       const std::string& productName,
                                                       const AppServiceLimits& limits = {});

// MakeNewVersionCheckTask makes (without starting) a task whose work, every
// `interval`, logs "Checking For new version", asks GetLatestUpdateVersion,
// logs a banner naming a newer version or the error's text (nothing when
// there is no newer version), and logs "Done checking new version". Its first
// check comes one interval after it is made. It never touches the terminal.
[[nodiscard]] std::unique_ptr<schedule::Task> MakeNewVersionCheckTask(
    const std::string& appServiceBaseUrl, const std::string& currentVersion,
    const std::string& productName, std::chrono::nanoseconds interval,
    const AppServiceLimits& limits = {});

// The interval of the periodic new-version check.
inline constexpr std::chrono::hours kNewVersionCheckInterval{12};

// A task running its Start on a thread of its own until Stop (or destruction)
// stops it and joins the thread: what the entry point holds for the periodic
// check, with Stop registered for its way out.
class BackgroundTask {
 public:
  explicit BackgroundTask(std::unique_ptr<schedule::Task> task);
  ~BackgroundTask();
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  // Stops the task; returns once a run in progress has ended. Idempotent.
  void Stop();

 private:
  std::unique_ptr<schedule::Task> task_;
  std::thread thread_;
};

// Fails unless `name` is a plain version name: not empty, only ASCII letters,
// digits, ".", "-", "+" and "_", and no "..". The app service's answer becomes
// part of a file name; it must never choose where a file is written.
[[nodiscard]] Status CheckPlainVersionName(std::string_view name);

// "<product lower case>_v<version><suffix>" and "<product lower case><suffix>",
// the suffix ".exe" on Windows and none on Linux.
std::string NewAppFileName(std::string_view productName, std::string_view version,
                           const Platform& platform = kBuildPlatform);
std::string OldAppFileName(std::string_view productName, const Platform& platform = kBuildPlatform);

}  // namespace tovalo::update
