// The settings form's checks: what is saved, what is refused and why.
#include "page/settings_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"

namespace page {
namespace {

// Runs the settings form's check over a table of typed inputs and tests the whole-path rule for
// both kinds of separator. Each row gives the three fields as typed, with either the address to be
// saved or the names of the refused fields. One loop calls CheckSettings for a row and compares
// the refused fields first; the saved values are compared when that row expects no refusal. The
// path rule has a table of its own, and each row is asked twice, once per separator.
struct Case {
  std::string name;
  std::string ip, port, folder;
  std::string address;               // saved, when nothing is refused
  std::vector<std::string> refused;  // the fields refused, in order
};

TEST(CheckSettingsTest, SavesWhatCanWorkAndNamesWhatCannot) {
  const Case cases[] = {
      {"plain", "10.0.0.5", "5038", "/srv/calls", "10.0.0.5:5038", {}},
      {"blanks at the ends dropped", " 10.0.0.5 ", " 5038 ", " /srv/calls ", "10.0.0.5:5038", {}},
      {"empty port is the manager's", "pbx.local", "", "/c", "pbx.local:5038", {}},
      {"port in the IP field taken apart", "10.0.0.5:5039", "", "/c", "10.0.0.5:5039", {}},
      {"the same port in both", "10.0.0.5:5039", "5039", "/c", "10.0.0.5:5039", {}},
      {"two ports that differ", "10.0.0.5:5039", "5038", "/c", "", {"ip"}},
      {"IPv6 literal with its port", "[::1]:5038", "", "/c", "[::1]:5038", {}},
      {"bare IPv6 literal", "fe80::1", "5038", "/c", "[fe80::1]:5038", {}},
      {"IPv6 literal in brackets alone", "[::1]", "5038", "/c", "[::1]:5038", {}},
      {"both address fields empty: nothing to dial", "", "", "/c", ":", {}},
      {"port without an address", "", "5038", "/c", "", {"ip"}},
      {"not a number", "10.0.0.5", "abc", "/c", "", {"port"}},
      {"too big", "10.0.0.5", "99999", "/c", "", {"port"}},
      {"zero", "10.0.0.5", "0", "/c", "", {"port"}},
      {"largest", "10.0.0.5", "65535", "/c", "10.0.0.5:65535", {}},
      {"a sign is no digit", "10.0.0.5", "+5038", "/c", "", {"port"}},
      {"a blank inside the address", "10.0.0 .5", "5038", "/c", "", {"ip"}},
      {"an address with a path", "http://10.0.0.5", "5038", "/c", "", {"ip"}},
      {"empty calls folder", "10.0.0.5", "5038", "", "", {"callsFolder"}},
      {"relative calls folder", "10.0.0.5", "5038", "Calls", "", {"callsFolder"}},
      {"every field wrong", "", "x", "Calls", "", {"ip", "port", "callsFolder"}},
  };
  for (const Case& c : cases) {
    // The separator is an argument, so the rule for '/' is tested the same way on whichever
    // platform the test runs.
    const CheckedSettings checked = CheckSettings(c.ip, c.port, c.folder, '/');
    std::vector<std::string> fields;
    // The names are gathered in the order the check reports them, so the row with every field
    // wrong also pins that order: ip, port, callsFolder.
    for (const FieldProblem& problem : checked.problems) {
      fields.push_back(problem.field);
      EXPECT_FALSE(problem.why.empty()) << c.name;
    }
    EXPECT_EQ(fields, c.refused) << c.name;
    // A row that expects a refusal has an empty address, which says nothing about what the check
    // returns and so is not compared.
    if (c.refused.empty()) {
      EXPECT_EQ(checked.address, c.address) << c.name;
      EXPECT_EQ(checked.calls_folder, std::string(base::TrimBlanks(c.folder))) << c.name;
    }
  }
}

TEST(IsWholePathTest, EachPlatformsRule) {
  struct PathCase {
    std::string path;
    bool posix, windows;
  };
  // C:Calls depends on the current folder of that drive and \Calls on the current drive, so
  // neither is whole even by the Windows rule.
  const PathCase cases[] = {
      {"/home/u/Calls", true, false},     {"C:\\Calls", false, true}, {"c:/Calls", false, true},
      {"\\\\server\\share", false, true}, {"Calls", false, false},    {"C:Calls", false, false},
      {".\\Calls", false, false},         {"\\Calls", false, false},  {"", false, false},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(IsWholePath(c.path, '/'), c.posix) << c.path;
    EXPECT_EQ(IsWholePath(c.path, '\\'), c.windows) << c.path;
  }
}

}  // namespace
}  // namespace page
