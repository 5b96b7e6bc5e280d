// Config: the settings record and its file (one line of JSON).
//
// A Config is a plain value; an installed Config is never modified (a change installs a fresh
// copy). Functions here keep no state and are safe to call from any task; two Saves of the
// same path must not overlap (the service core saves one at a time).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/console.hpp"
#include "base/error.hpp"

namespace settings {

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

// A record read from file bytes, and whether the bytes could be read as a settings file.
struct ReadSettings {
  Config config;
  // Why the bytes are no settings file the program can rely on: empty (or only white space),
  // a byte-order mark, not one complete, well-formed JSON object at their start, or a member of
  // a known field with a value of another type than the field's (a number, an object or an
  // array, yes/no for a text, a text for yes/no). Null is no fault (it leaves the field as it
  // was); nor are unknown members, keys in another letter case, or what follows the object.
  std::optional<std::string> fault;
};

// Reads a record from file bytes by the settings reading rules: the record is what those rules
// give (bytes that do not begin with one complete, well-formed JSON object give an empty
// record; a wrong type leaves its field; a number stops the reading), and the fault says
// whether the program may use it.
ReadSettings ReadConfig(std::string_view bytes);

// ReadConfig's record alone.
Config DecodeConfig(std::string_view bytes);

// The settings file as loaded at start.
struct LoadedConfig {
  Config config;  // with the default calls folder when it names none
  // Why the file could not be read (the system's error, or "<path>: " and ReadConfig's fault);
  // none when it was read, and when it is missing (a first start).
  base::MaybeError unreadable;
};

// Loads the settings file at path (missing, unreadable or damaged: what could be read, often
// nothing), then applies the default calls folder when calls_folder is empty. Prints nothing.
LoadedConfig LoadConfig(const std::string& path, const std::string& default_calls_folder);

// Keeps a copy of the file at `path` beside it, owner-only (it holds the password), before it
// is replaced: "<path>.damaged", or, when that name is taken by other content, ".damaged.2",
// ".damaged.3" ...; an earlier copy is never replaced, and one that holds the same bytes is
// taken as the copy. Returns the copy's path; empty when there is no file to keep. Fails when
// the file cannot be read or the copy cannot be written.
base::Result<std::string> KeepAside(const std::string& path);

}  // namespace settings
