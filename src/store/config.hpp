// Config: the settings record and its file (one line of JSON).
//
// A Config is a plain value; an installed Config is never modified (a change installs a fresh
// copy). Functions here keep no state and are safe to call from any task; two Saves of the
// same path must not overlap (the service core saves one at a time).
#pragma once

#include <string>
#include <string_view>

#include "base/console.hpp"
#include "base/error.hpp"

namespace store {

struct Config {
  std::string login{};
  std::string password{};
  std::string address{};
  std::string output_file{};
  std::string listen_port{};
  std::string calls_folder{};
  bool log_messages = false;

  // Host and port parts of address, split at the last colon (bracketed IPv6 understood) by
  // base::ParseHostPort. Never fail: an address without a colon or with misplaced brackets
  // gives empty parts; one with any other flaw its host and an empty port.
  std::string IP() const;
  std::string Port() const;

  // Writes the record to `path`, printing "Saving" or "Error Saving: <error>" on the console.
  // The new content is written to a temporary file beside `path` (owner-only) and then moved
  // over it, so a failed write leaves the previous file as it was. A file that cannot be
  // opened for writing gives "Error Saving:" and its error; a later failure (write, flush,
  // move) gives "Saving", then "Error Saving:" and its error.
  base::Status Save(const std::string& path, base::Console& console) const;

  friend bool operator==(const Config&, const Config&) = default;
};

// The file's single line (with its LF) for a record: the seven members in field order,
// strings written by AppendJsonString (json_string.hpp).
std::string EncodeConfig(const Config& config);

// Reads a record from file bytes by the settings reading rules; never fails. Bytes that do not
// begin with one complete, well-formed JSON object give an empty record.
Config DecodeConfig(std::string_view bytes);

// Loads the settings file at path (missing or damaged: empty fields), then applies the
// default calls folder when calls_folder is empty. Prints nothing.
Config LoadConfig(const std::string& path, const std::string& default_calls_folder);

}  // namespace store
