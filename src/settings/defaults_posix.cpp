#include "settings/defaults.hpp"

namespace settings {

Defaults PosixDefaults(const Environment& env) {
  const std::string home = env("HOME").value_or("");
  const std::string xdg = env("XDG_CONFIG_HOME").value_or("");
  // The XDG base directory rule: only an absolute XDG_CONFIG_HOME counts; a relative one
  // would make the settings depend on the folder the program was started from.
  const std::string config_dir = !xdg.empty() && xdg.front() == '/' ? xdg : home + "/.config";
  return Defaults{
      .config_file = config_dir + "/belvoran.json",
      .calls_folder = home + "/Calls",
      .separator = '/',
  };
}

}  // namespace settings
