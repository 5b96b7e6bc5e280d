// Platform rules: where the settings live, the default calls folder, the path separator.
//
// Both platforms' rules are plain functions of the environment, compiled and tested
// everywhere; PlatformDefaults() picks the one of this build.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace server {

struct Defaults {
  std::string config_file;   // full path of the settings file
  std::string calls_folder;  // used when the settings name none
  char separator;            // joins the calls folder and a file name
};

// Looks up an environment variable; std::nullopt when unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;

Defaults WindowsDefaults(const Environment& env);
Defaults PosixDefaults(const Environment& env);

// The process environment.
std::optional<std::string> ProcessEnvironment(const char* name);

// This build's platform rules over the process environment.
Defaults PlatformDefaults();

// folder + separator + name, joined without any other change.
std::string JoinPath(const std::string& folder, const std::string& name, char separator);

}  // namespace server
