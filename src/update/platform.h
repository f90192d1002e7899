#pragma once

#include <string>
#include <string_view>

// The platform an update is asked for and saved as: the one this binary was
// built for, so that an update never brings a program of another system.
namespace tovalo::update {

struct Platform {
  // The app service's names: "linux" or "windows".
  std::string_view operatingSystem;
  // The app service's names: "amd64" or "arm64".
  std::string_view architecture;
  // Ends the name of the executable: ".exe" on Windows, "" elsewhere.
  std::string_view executableSuffix;
  // A downloaded executable must be marked executable for its owner.
  bool needsExecutableMode = false;
};

inline constexpr Platform kLinuxAmd64{"linux", "amd64", "", true};
inline constexpr Platform kLinuxArm64{"linux", "arm64", "", true};
inline constexpr Platform kWindowsAmd64{"windows", "amd64", ".exe", false};
inline constexpr Platform kWindowsArm64{"windows", "arm64", ".exe", false};

// The target this binary was built for.
#if defined(_WIN32) && (defined(_M_ARM64) || defined(__aarch64__))
inline constexpr Platform kBuildPlatform = kWindowsArm64;
#elif defined(_WIN32)
inline constexpr Platform kBuildPlatform = kWindowsAmd64;
#elif defined(__aarch64__)
inline constexpr Platform kBuildPlatform = kLinuxArm64;
#else
inline constexpr Platform kBuildPlatform = kLinuxAmd64;
#endif

// "architecture=<arch>&operating_system=<os>": form-encoded, keys ascending,
// as the app service's two endpoints take it.
std::string PlatformQuery(const Platform& platform);

}  // namespace tovalo::update
