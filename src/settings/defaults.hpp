// Platform rules: where the settings live, the default calls folder, the path separator.
//
// Both platforms' rules are plain functions of the environment, compiled and tested
// everywhere; PlatformDefaults() picks the one of this build. All functions are thread-safe
// as long as the environment is not changed meanwhile.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace settings {

struct Defaults {
  std::string config_file;   // full path of the settings file
  std::string calls_folder;  // used when the settings name none
  char separator;            // joins the calls folder and a file name

  friend bool operator==(const Defaults&, const Defaults&) = default;
};

// Looks up an environment variable; std::nullopt when unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// Windows: "%APPDATA%\belvoran.json" ("\belvoran.json" alone when APPDATA is unset or empty),
// calls in "C:\Calls", joined with "\".
Defaults WindowsDefaults(const Environment& env);

// POSIX: "$XDG_CONFIG_HOME/belvoran.json" when XDG_CONFIG_HOME is an absolute path (the XDG
// rule: an empty or relative value is ignored), else "$HOME/.config/belvoran.json"; calls in
// "$HOME/Calls"; joined with "/".
Defaults PosixDefaults(const Environment& env);

// The process environment, as UTF-8 (on Windows read as UTF-16 and converted).
std::optional<std::string> ProcessEnvironment(const char* name);

// This build's platform rules over the process environment.
Defaults PlatformDefaults();

// folder + separator + name, joined without any other change.
std::string JoinPath(const std::string& folder, const std::string& name, char separator);

}  // namespace settings
