/*
 * Checks where the settings file and the calls folder land by default. The table-driven tests hand
 * WindowsDefaults and PosixDefaults a made-up environment, so the rules of both platforms run on
 * either system. The tests under the platform switch instead change the real process environment
 * through ScopedVariable and then call PlatformDefaults, so only the half for the current platform
 * is compiled.
 */
#include "settings/defaults.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "base/file_io.hpp"
#endif

namespace settings {
namespace {

using Env = std::map<std::string, std::string>;

// The returned function owns the map, so it stays usable after the argument is gone. A name
// missing from the map gives nullopt while one mapped to "" gives an empty string, which lets the
// cases tell unset from empty.
Environment FakeEnvironment(Env vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

// `name` only labels a failure. The separator is no field here because each test body fixes it for
// its platform.
struct DefaultsCase {
  const char* name;
  Env env;
  std::string config_file;
  std::string calls_folder;
};

class WindowsDefaultsTest : public ::testing::TestWithParam<DefaultsCase> {};

TEST_P(WindowsDefaultsTest, FollowsAppData) {
  const DefaultsCase& c = GetParam();
  EXPECT_EQ(WindowsDefaults(FakeEnvironment(c.env)),
            (Defaults{c.config_file, c.calls_folder, '\\'}))
      << c.name;
}

// Unset and empty APPDATA both leave an empty directory, so the path begins with the bare
// separator; the calls folder stays the same whatever the environment holds.
INSTANTIATE_TEST_SUITE_P(
    Environments, WindowsDefaultsTest,
    ::testing::Values(DefaultsCase{"set",
                                   {{"APPDATA", "C:\\Users\\Ana\\AppData\\Roaming"}},
                                   "C:\\Users\\Ana\\AppData\\Roaming\\belvoran.json",
                                   "C:\\Calls"},
                      DefaultsCase{"unset", {}, "\\belvoran.json", "C:\\Calls"},
                      DefaultsCase{"empty", {{"APPDATA", ""}}, "\\belvoran.json", "C:\\Calls"},
                      DefaultsCase{"POSIX variables play no part",
                                   {{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "/cfg"}},
                                   "\\belvoran.json",
                                   "C:\\Calls"}));

class PosixDefaultsTest : public ::testing::TestWithParam<DefaultsCase> {};

TEST_P(PosixDefaultsTest, FollowsXdgConfigHomeThenHome) {
  const DefaultsCase& c = GetParam();
  EXPECT_EQ(PosixDefaults(FakeEnvironment(c.env)), (Defaults{c.config_file, c.calls_folder, '/'}))
      << c.name;
}

// An absolute XDG_CONFIG_HOME such as "/srv/cfg" replaces the whole HOME/.config directory; unset,
// empty or relative, it gives way to that directory. The calls folder follows HOME in each case.
INSTANTIATE_TEST_SUITE_P(
    Environments, PosixDefaultsTest,
    ::testing::Values(DefaultsCase{"XDG_CONFIG_HOME set",
                                   {{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "/srv/cfg"}},
                                   "/srv/cfg/belvoran.json",
                                   "/home/ana/Calls"},
                      DefaultsCase{"XDG_CONFIG_HOME unset",
                                   {{"HOME", "/home/ana"}},
                                   "/home/ana/.config/belvoran.json",
                                   "/home/ana/Calls"},
                      DefaultsCase{"XDG_CONFIG_HOME empty",
                                   {{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", ""}},
                                   "/home/ana/.config/belvoran.json",
                                   "/home/ana/Calls"},
                      DefaultsCase{"XDG_CONFIG_HOME relative is ignored",
                                   {{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "cfg"}},
                                   "/home/ana/.config/belvoran.json",
                                   "/home/ana/Calls"},
                      DefaultsCase{"APPDATA plays no part",
                                   {{"HOME", "/home/ana"}, {"APPDATA", "C:\\x"}},
                                   "/home/ana/.config/belvoran.json",
                                   "/home/ana/Calls"}));

// The separator is added without looking at the directory: one that already ends in it gets a
// second, and an empty one yields "\x.txt", which is why the cases without APPDATA expect a
// leading backslash.
TEST(JoinPathTest, JoinsWithTheSeparatorOnly) {
  EXPECT_EQ(JoinPath("C:\\Calls", "20160305090819.txt", '\\'), "C:\\Calls\\20160305090819.txt");
  EXPECT_EQ(JoinPath("/home/ana/Calls/", "x.txt", '/'), "/home/ana/Calls//x.txt");
  EXPECT_EQ(JoinPath("", "x.txt", '\\'), "\\x.txt");
}

#ifdef _WIN32

// Sets a variable of the process environment for the test's duration.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    // On success the count leaves out the terminator, so it is the string's length. A count of
    // 32768 or more would be the size needed, with no usable text in the buffer.
    if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
    SetEnvironmentVariableW(name, value);
  }
  // A null value deletes the variable, so one that had no saved value is removed again.
  ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

TEST(PlatformDefaultsTest, SettingsPathComesFromAppData) {
  // What the system itself set up for this user.
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(L"APPDATA", buf, 32768);
  ASSERT_GT(n, 0u) << "APPDATA is not set in this Windows session";
  EXPECT_EQ(PlatformDefaults().config_file,
            base::NarrowToUtf8(std::wstring_view(buf, n)) + "\\belvoran.json");

  {
    // Characters outside the ANSI code page survive: the path is read as UTF-16.
    ScopedVariable app_data(L"APPDATA", L"C:\\Users\\\u0410\u043d\u044f\\AppData\\Roaming");
    // The three UTF-16 letters U+0410, U+043D and U+044F must come out as the UTF-8 pairs D0 90,
    // D0 BD and D1 8F.
    EXPECT_EQ(PlatformDefaults(),
              (Defaults{"C:\\Users\\\xD0\x90\xD0\xBD\xD1\x8F\\AppData\\Roaming\\belvoran.json",
                        "C:\\Calls", '\\'}));
  }
  {
    ScopedVariable app_data(L"APPDATA", nullptr);
    EXPECT_EQ(ProcessEnvironment("APPDATA"), std::nullopt);
    EXPECT_EQ(PlatformDefaults().config_file, "\\belvoran.json");
  }
}

#else

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, since setenv and unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PlatformDefaultsTest, SettingsPathComesFromTheProcessEnvironment) {
  ScopedVariable home("HOME", "/home/ana");
  {
    ScopedVariable xdg("XDG_CONFIG_HOME", "/srv/cfg");
    EXPECT_EQ(PlatformDefaults(), (Defaults{"/srv/cfg/belvoran.json", "/home/ana/Calls", '/'}));
  }
  // The inner scope has ended by now, so its value is already undone; HOME still holds "/home/ana"
  // until the test returns.
  ScopedVariable xdg("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(PlatformDefaults(),
            (Defaults{"/home/ana/.config/belvoran.json", "/home/ana/Calls", '/'}));
}

#endif

}  // namespace
}  // namespace settings
