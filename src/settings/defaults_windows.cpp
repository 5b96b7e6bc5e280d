#include "settings/defaults.hpp"

namespace settings {

Defaults WindowsDefaults(const Environment& env) {
  // An unset or empty APPDATA leaves "\belvoran.json": the root of the current drive.
  const std::string app_data = env("APPDATA").value_or("");
  return Defaults{
      .config_file = app_data + "\\belvoran.json",
      .calls_folder = "C:\\Calls",
      .separator = '\\',
  };
}

}  // namespace settings
