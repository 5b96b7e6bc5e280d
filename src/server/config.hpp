// Config: the settings record and its file (one line of JSON).
//
// A Config is a plain value; an installed Config is never modified (a change installs a fresh
// copy). Functions here keep no state and are safe to call from any task.
#pragma once

#include <string>
#include <string_view>

#include "base/console.hpp"
#include "base/error.hpp"

namespace server {

struct Config {
  std::string Login;
  std::string Password;
  std::string Address;
  std::string OutputFile;
  std::string ListenPort;
  std::string CallsFolder;
  bool LogMessages = false;

  // Host and port parts of Address, split at the last colon (bracketed IPv6 understood).
  std::string IP() const;
  std::string Port() const;

  // Writes the record to `path` (replacing the file as a whole), printing "Saving" or
  // "Error Saving: <error>" on the console.
  base::Status Save(const std::string& path, base::Console& console) const;

  friend bool operator==(const Config&, const Config&) = default;
};

// The file's single line (with its LF) for a record.
std::string EncodeConfig(const Config& config);

// Reads a record from file bytes by the settings reading rules; never fails.
Config DecodeConfig(std::string_view bytes);

// Loads the settings file at path (missing or damaged: empty fields), then applies the
// default calls folder when CallsFolder is empty.
Config LoadConfig(const std::string& path, const std::string& default_calls_folder);

}  // namespace server
