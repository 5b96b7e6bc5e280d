// The settings form's checks: a submit is saved only when what it asks for can work. Each
// refused field is named with why, so the page can say it next to the field.
//
// Pure functions; safe to call from any task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace page {

// The port dialled when the form's Port field is left empty: the manager interface's own.
inline constexpr std::string_view kDefaultManagerPort = "5038";

struct FieldProblem {
  std::string field;  // the input's name ("ip", "port", "callsFolder")
  std::string why;    // a sentence for the user
  friend bool operator==(const FieldProblem&, const FieldProblem&) = default;
};

// The address and calls folder a submit asks for, or why not.
struct CheckedSettings {
  std::string address;                 // "host:port" ("[v6]:port"); ":" when both fields are empty
  std::string calls_folder;            // as typed, blanks at its ends removed
  std::vector<FieldProblem> problems;  // empty: the settings may be saved
};

// Checks the form's IP Address, Port and Calls Folder fields:
//  - blanks at the ends of each are dropped;
//  - an address with its port in the IP field ("10.0.0.5:5038", "[::1]:5038") is taken apart;
//    refused when the Port field holds another port;
//  - the port must be a whole number from 1 to 65535; left empty it is kDefaultManagerPort;
//  - an IP field left empty with a port given, or holding blanks or a slash, is refused;
//    both empty name no exchange (the page then says nothing is configured);
//  - the calls folder must be a whole path (IsWholePath with `separator`).
CheckedSettings CheckSettings(std::string_view ip, std::string_view port,
                              std::string_view calls_folder, char separator);

// Whether `path` names a folder from the root, not from the working folder: with '/' it begins
// with '/'; with '\\' it begins with a drive ("C:\", "C:/") or a share ("\\server\share").
bool IsWholePath(std::string_view path, char separator);

}  // namespace page
