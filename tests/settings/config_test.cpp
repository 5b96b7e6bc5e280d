/*
 * Pins down how settings become one line of JSON, how they are read back from files that may be
 * damaged, and how they are saved without losing the old file on failure. The encoding, reading
 * and address tests run on strings alone; the load, copy and save tests work on real files in a
 * temporary folder made afresh for each test or case. Save tests use EncodeConfig to build the
 * exact bytes they expect on disk, so they rest on the encoding tests above them. Failed saves are
 * judged by the returned error, the console text and what is left on disk.
 */
#include "settings/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/capturing_console.hpp"
#include "support/temp_dir.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace settings {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// u8string() gives UTF-8 on every platform, but its char8_t string does not convert to
// std::string, so the bytes are copied over one by one.
std::string Utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// The names in a folder, sorted.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(Utf8(entry.path().filename()));
  }
  // A directory iterator returns entries in no fixed order; without the sort, the ElementsAre
  // checks could fail by chance.
  std::sort(names.begin(), names.end());
  return names;
}

// Going through char8_t makes fs::path take the bytes as UTF-8 on Windows too, where a plain char
// string would be read in the system's code page. Binary mode keeps line ends as they are, so
// results can be compared byte for byte. A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(fs::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held. The stream closes on return, so the bytes are there for the
// call under test that follows.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(fs::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  out << bytes;
}

// Every field differs from its default, so one that is lost on the way shows up in a comparison.
// The password and the folder hold characters that need escaping, and the folder has a non-ASCII
// letter as well.
Config Filled() {
  return Config{
      .login = "admin",
      .password = "s3cr\"t\\<&>",
      .address = "[fe80::1]:5038",
      .output_file = "out",
      .listen_port = "8080",
      .calls_folder = "D:\\Anrufe\\Büro",
      .log_messages = true,
  };
}

// ---- writing ----------------------------------------------------------------------------

TEST(EncodeConfigTest, WritesEveryMemberInFieldOrderOnOneLine) {
  // Empty and false fields are written out too, not left out, and the line ends with a newline.
  EXPECT_EQ(EncodeConfig(Config{}),
            R"({"Login":"","Password":"","Address":"","OutputFile":"","ListenPort":"",)"
            R"("CallsFolder":"","LogMessages":false})"
            "\n");
  // A different letter for each text field, so two fields written under each other's key would be
  // noticed.
  EXPECT_EQ(EncodeConfig(Config{.login = "a",
                                .password = "b",
                                .address = "c",
                                .output_file = "d",
                                .listen_port = "e",
                                .calls_folder = "f",
                                .log_messages = true}),
            R"({"Login":"a","Password":"b","Address":"c","OutputFile":"d","ListenPort":"e",)"
            R"("CallsFolder":"f","LogMessages":true})"
            "\n");
}

// `read` differs from `value` only where the value is not valid UTF-8: bytes that do not decode
// are lost in writing and come back as U+FFFD.
struct EscapeCase {
  // Printed when a check fails. It cannot serve as the test's own name, since GoogleTest allows no
  // spaces there; the suite builds that from the case's index.
  const char* name;
  std::string value;    // field text
  std::string written;  // as it appears between the quotes in the file
  std::string read;     // as it reads back
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, WritesTheEscapeAndReadsItBack) {
  const EscapeCase& c = GetParam();
  // Pointers to members let the same case run through an early field and a late one.
  for (std::string Config::* field : {&Config::login, &Config::calls_folder}) {
    Config config;
    config.*field = c.value;
    const std::string line = EncodeConfig(config);
    // The surrounding quotes make the match cover the whole value, so stray text before or after
    // the expected form fails the check.
    EXPECT_THAT(line, HasSubstr("\"" + c.written + "\"")) << c.name;
    EXPECT_EQ(DecodeConfig(line).*field, c.read) << c.name;
  }
}

const std::string kFffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Strings, EscapeTest,
    ::testing::Values(
        EscapeCase{"plain", "Calls 1/2", "Calls 1/2", "Calls 1/2"},
        EscapeCase{"two-character escapes", "q\"b\\n\nr\rt\t", R"(q\"b\\n\nr\rt\t)",
                   "q\"b\\n\nr\rt\t"},
        EscapeCase{"other control bytes in lower-case hex", std::string("\x00\x01\x08\x0c\x1f", 5),
                   R"(\u0000\u0001\u0008\u000c\u001f)", std::string("\x00\x01\x08\x0c\x1f", 5)},
        EscapeCase{"html characters", "a<b>&c", R"(a\u003cb\u003e\u0026c)", "a<b>&c"},
        EscapeCase{"DEL is not a control byte here", "\x7f", "\x7f", "\x7f"},
        EscapeCase{"non-ASCII as UTF-8", "B\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x98\x80",
                   "B\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x98\x80",
                   "B\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x98\x80"},
        EscapeCase{"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA",
                   "\\u2028\\u2029\xE2\x80\xAA", "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA"},
        EscapeCase{"stray byte",
                   "a\xFF"
                   "b",
                   R"(a\ufffdb)", "a" + kFffd + "b"},
        EscapeCase{"cut-short sequence, each byte",
                   "\xE2\x82"
                   "x",
                   R"(\ufffd\ufffdx)", kFffd + kFffd + "x"},
        EscapeCase{"overlong form", "\xC0\xAF", R"(\ufffd\ufffd)", kFffd + kFffd},
        EscapeCase{"encoded surrogate", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)",
                   kFffd + kFffd + kFffd},
        EscapeCase{"past U+10FFFF", "\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)",
                   kFffd + kFffd + kFffd + kFffd},
        EscapeCase{"U+FFFD itself", kFffd, kFffd, kFffd}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// ---- reading ----------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  std::string file;
  Config want;
  // What the fault says when the file is no settings file the program may rely on; null when
  // it is one.
  const char* fault = nullptr;
};

class ReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, ReadsByTheRules) {
  const ReadCase& c = GetParam();
  const ReadSettings read = ReadConfig(c.file);
  // The fields are compared whether or not there is a fault, because a faulty file can still yield
  // some of them. DecodeConfig must come to the same fields, though it reports no fault.
  EXPECT_EQ(read.config, c.want) << c.name;
  EXPECT_EQ(DecodeConfig(c.file), c.want) << c.name;
  if (c.fault == nullptr) {
    EXPECT_EQ(read.fault, std::nullopt) << c.name;
  } else {
    // The fallback text turns a missing fault into an ordinary mismatch with a readable message.
    EXPECT_THAT(read.fault.value_or("(none)"), HasSubstr(c.fault)) << c.name;
  }
}

// Three degrees of damage. Text that is not well-formed gives no fields at all, even those before
// the error. A wrong type other than a number skips that member and goes on, and the first such
// member is the one reported. A number for a known key ends the reading there: with Login "a",
// Address 5038, Password "p", only Login is kept, yet the rest must still parse. Numbers under
// unknown keys do no harm, and null is no fault and leaves the field as it was. Faults spell the
// key as the encoder does, so "ADDRESS" is reported as "Address".
INSTANTIATE_TEST_SUITE_P(
    Rules, ReadTest,
    ::testing::Values(
        ReadCase{"every field", EncodeConfig(Filled()), Filled()},
        ReadCase{"empty file", "", {}, "the file is empty"},
        ReadCase{"white space only", " \n", {}, "the file is empty"},
        ReadCase{"leading white space, trailing text after the first value",
                 " \t\r\n{\"Login\":\"a\"} {\"Login\":\"b\"} garbage",
                 {.login = "a"}},
        ReadCase{"byte-order mark",
                 "\xEF\xBB\xBF{\"Login\":\"a\"}",
                 {},
                 "the file begins with a byte-order mark"},
        ReadCase{"truncated",
                 R"({"Login":"a","Password":"b")",
                 {},
                 "the file is not well-formed JSON ("},
        ReadCase{"syntax error after good members",
                 R"({"Login":"a",})",
                 {},
                 "the file is not well-formed JSON ("},
        ReadCase{
            "raw control byte in a string", "{\"Login\":\"a\tb\"}", {}, "not well-formed JSON ("},
        ReadCase{"not an object: array",
                 R"([{"Login":"a"}])",
                 {},
                 "the file holds a JSON array, not an object"},
        ReadCase{"not an object: string",
                 R"("Login")",
                 {},
                 "the file holds a JSON string, not an object"},
        ReadCase{
            "not an object: number", "5038", {}, "the file holds a JSON number, not an object"},
        ReadCase{"keys in another letter case",
                 R"({"login":"a","PASSWORD":"b","callsFOLDER":"c","logmessages":true})",
                 {.login = "a", .password = "b", .calls_folder = "c", .log_messages = true}},
        ReadCase{"long s folds onto s", "{\"Pa\xC5\xBF\xC5\xBFword\":\"p\"}", {.password = "p"}},
        ReadCase{"look-alike letter does not fold", "{\"L\xCE\xBFgin\":\"a\"}", {}},
        ReadCase{"escaped key", R"({"\u004cogin":"a"})", {.login = "a"}},
        ReadCase{"unknown keys skipped, nested members ignored",
                 R"({"X":1,"Login":"a","Y":{"Login":"b","Address":5},"Z":[true,"c"]})",
                 {.login = "a"}},
        ReadCase{
            "later duplicate wins", R"({"Login":"a","login":"b","Login":"c"})", {.login = "c"}},
        ReadCase{"wrong types and null leave the field",
                 R"({"Login":"a","Login":true,"Password":{"a":1},"Address":["x"],)"
                 R"("OutputFile":null,"CallsFolder":"f","LogMessages":"true"})",
                 {.login = "a", .calls_folder = "f"},
                 "\"Login\" is true or false, not a text"},
        ReadCase{
            "an object for a text", R"({"Password":{"a":1}})", {}, "\"Password\" is an object"},
        ReadCase{"an array for a text", R"({"ADDRESS":["x"]})", {}, "\"Address\" is an array"},
        ReadCase{"a text for yes or no",
                 R"({"Login":"a","LogMessages":"true"})",
                 {.login = "a"},
                 "\"LogMessages\" is a text, not true or false"},
        ReadCase{"null for every field",
                 R"({"Login":null,"Password":null,"Address":null,"OutputFile":null,)"
                 R"("ListenPort":null,"CallsFolder":null,"LogMessages":null})",
                 {}},
        ReadCase{"null after a value keeps it",
                 R"({"LogMessages":true,"LogMessages":null})",
                 {.log_messages = true}},
        ReadCase{"number stops the reading at that member",
                 R"({"Login":"a","Address":5038,"Password":"p","LogMessages":true})",
                 {.login = "a"},
                 "\"Address\" is a number, not a text"},
        ReadCase{"number for a yes/no field stops too",
                 R"({"LogMessages":1,"Login":"a"})",
                 {},
                 "\"LogMessages\" is a number, not true or false"},
        ReadCase{"after a number the rest must still be well formed",
                 R"({"Login":"a","Address":5038,"Password":})",
                 {},
                 "not well-formed JSON"},
        ReadCase{"escapes and surrogate pairs",
                 R"({"Login":"\u0041\n\u00e9\/\ud83d\ude00\"","Password":"\u2028"})",
                 {.login = "A\n\xC3\xA9/\xF0\x9F\x98\x80\"", .password = "\xE2\x80\xA8"}},
        ReadCase{"unpaired surrogate escapes read as U+FFFD",
                 R"({"Login":"a\ud800b","Password":"\udc00","Address":"\ud800\u0041",)"
                 R"("OutputFile":"\\ud800"})",
                 {.login = "a" + kFffd + "b",
                  .password = kFffd,
                  .address = kFffd + "A",
                  .output_file = "\\ud800"}},
        ReadCase{"invalid UTF-8 in a value",
                 "{\"Login\":\"a\xFF\xC3\"}",
                 {.login = "a" + kFffd + kFffd}},
        ReadCase{"invalid UTF-8 in a key matches nothing", "{\"Log\xFFin\":\"a\"}", {}},
        ReadCase{"deep nesting under an unknown key",
                 "{\"X\":" + std::string(200, '[') + std::string(200, ']') + ",\"Login\":\"a\"}",
                 {.login = "a"}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// ---- address split ----------------------------------------------------------------------

struct SplitCase {
  // Both expected parts are empty where the address cannot be split at all.
  std::string address, ip, port;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, SplitsAtTheLastColon) {
  const Config config{.address = GetParam().address};
  EXPECT_EQ(config.IP(), GetParam().ip) << GetParam().address;
  EXPECT_EQ(config.Port(), GetParam().port) << GetParam().address;
}

// "[::1]:5038" gives "::1" and "5038", the brackets dropped. With no colon, or none right after
// the closing bracket, both parts are empty, so "pbx.local" yields no host either. If the host
// part has a colon outside brackets, a percent sign or a stray bracket, the host is kept but the
// port is blank: "a:b:5038" gives "a:b" and "". The port need not be a number, as "pbx:ami" shows.
INSTANTIATE_TEST_SUITE_P(
    Addresses, SplitTest,
    ::testing::Values(SplitCase{"", "", ""}, SplitCase{"pbx.local", "", ""},
                      SplitCase{"10.0.0.5:5038", "10.0.0.5", "5038"}, SplitCase{"pbx:", "pbx", ""},
                      SplitCase{"pbx:ami", "pbx", "ami"}, SplitCase{"a:b:5038", "a:b", ""},
                      SplitCase{"h%eth0:5038", "h%eth0", ""}, SplitCase{"a]b:5038", "a]b", ""},
                      SplitCase{"[::1]:5038", "::1", "5038"}, SplitCase{"[::1]:", "::1", ""},
                      SplitCase{"[::1]", "", ""}, SplitCase{"[::1", "", ""},
                      SplitCase{"[::1]x:5038", "", ""}, SplitCase{"[a[b]:5038", "a[b", ""},
                      SplitCase{"[ab]:5038]", "ab", ""}));

// ---- the file -----------------------------------------------------------------------------

TEST(LoadConfigTest, MissingFileGivesEmptySettingsAndTheDefaultFolder) {
  support::TempDir dir;
  // The second argument is the folder to fall back on; the other fields stay at their defaults.
  EXPECT_EQ(LoadConfig(Utf8(dir / "belvoran.json"), "C:\\Calls").config,
            Config{.calls_folder = "C:\\Calls"});
}

TEST(LoadConfigTest, DefaultFolderOnlyWhenTheFileNamesNone) {
  support::TempDir dir;
  const std::string path = Utf8(dir / "belvoran.json");
  // An empty CallsFolder counts as naming none, so the default is filled in here as well.
  WriteFile(path, R"({"CallsFolder":"","OutputFile":"o","ListenPort":"1"})");
  // The outer parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(LoadConfig(path, "/home/u/Calls").config,
            (Config{.output_file = "o", .listen_port = "1", .calls_folder = "/home/u/Calls"}));
  WriteFile(path, R"({"CallsFolder":"E:\\Rec"})");
  EXPECT_EQ(LoadConfig(path, "/home/u/Calls").config.calls_folder, "E:\\Rec");
  // The number for Address ends the reading before CallsFolder is reached, so the default folder
  // applies although the file names another.
  WriteFile(path, R"({"Login":"a","Address":5038,"CallsFolder":"E:\\Rec"})");
  EXPECT_EQ(LoadConfig(path, "C:\\Calls").config,
            (Config{.login = "a", .calls_folder = "C:\\Calls"}));
}

TEST(LoadConfigTest, SaysWhyAFileThatIsThereCannotBeRead) {
  support::TempDir dir;
  const std::string path = Utf8(dir / "belvoran.json");
  EXPECT_EQ(LoadConfig(path, "C:\\Calls").unreadable, std::nullopt);  // missing: a first start

  // The closing brace is missing, so even the complete Login member is dropped.
  WriteFile(path, R"({"Login":"a","Address":"pbx:5038")");
  LoadedConfig loaded = LoadConfig(path, "C:\\Calls");
  ASSERT_TRUE(loaded.unreadable.has_value());
  EXPECT_THAT(loaded.unreadable->Text(), StartsWith(path + ": the file is not well-formed JSON ("));
  EXPECT_EQ(loaded.config, Config{.calls_folder = "C:\\Calls"});

  // Well-formed but with a wrong type: the fault is reported and Login is kept all the same.
  WriteFile(path, R"({"Login":"a","LogMessages":"yes"})");
  loaded = LoadConfig(path, "C:\\Calls");
  ASSERT_TRUE(loaded.unreadable.has_value());
  EXPECT_EQ(loaded.unreadable->Text(), path + ": \"LogMessages\" is a text, not true or false");
  EXPECT_EQ(loaded.config, (Config{.login = "a", .calls_folder = "C:\\Calls"}));

  // The name has to be free before a folder can be made under it.
  fs::remove(path);
  fs::create_directory(path);  // there, and no file: the system's own error
  loaded = LoadConfig(path, "C:\\Calls");
  ASSERT_TRUE(loaded.unreadable.has_value());
  // Only the path is checked, since the system's wording differs between platforms.
  EXPECT_THAT(loaded.unreadable->Text(), HasSubstr(path));
}

// KeepAside returns the path of the copy, or an empty string when there is no file. Its caller can
// repeat it freely: unchanged content leads back to the existing copy, and changed content gets
// the next numbered name.
TEST(KeepAsideTest, CopiesTheFileBesideItNeverOverAnEarlierCopy) {
  support::TempDir dir;
  const std::string path = Utf8(dir / "belvoran.json");
  EXPECT_EQ(KeepAside(path), std::string());  // nothing to keep

  WriteFile(path, "{damaged");
  EXPECT_EQ(KeepAside(path), path + ".damaged");
  EXPECT_EQ(KeepAside(path), path + ".damaged");  // kept already: no second copy
  WriteFile(path, "{damaged again");
  EXPECT_EQ(KeepAside(path), path + ".damaged.2");
  EXPECT_EQ(ReadFile(path + ".damaged"), "{damaged");
  EXPECT_EQ(ReadFile(path + ".damaged.2"), "{damaged again");
  // The original stays where it was, as this is a copy and not a move.
  EXPECT_EQ(ReadFile(path), "{damaged again");
  EXPECT_THAT(Names(dir.Path()), ::testing::ElementsAre("belvoran.json", "belvoran.json.damaged",
                                                        "belvoran.json.damaged.2"));
#ifndef _WIN32
  struct stat st{};
  ASSERT_EQ(stat((path + ".damaged").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the password
#endif
}

TEST(SaveTest, ReplacesTheWholeFileAndReadsBack) {
  support::TempDir dir;
  const std::string path = Utf8(dir / "belvoran.json");
  // A longer old file: nothing of it may survive after the new line.
  WriteFile(path, std::string(500, ' ') + EncodeConfig(Filled()));
  // The angle brackets and the ampersand are escaped in the file, so reading back equal also
  // proves the unescaping.
  const Config config{.login = "x", .calls_folder = "C:\\<Calls> & more"};
  support::CapturingConsole console;
  ASSERT_TRUE(config.Save(path, console).has_value());
  EXPECT_EQ(console.Text(), "Saving\n");
  EXPECT_EQ(ReadFile(path), EncodeConfig(config));
  // The default folder plays no part here, because the saved settings name their own.
  EXPECT_EQ(LoadConfig(path, "unused").config, config);
  // A temporary file left behind by the save would show up as a second name.
  EXPECT_THAT(Names(dir.Path()), ::testing::ElementsAre("belvoran.json"));
#ifndef _WIN32
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The old file came from a plain stream, whose mode follows the umask, so the owner-only mode
  // has to come from Save.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(SaveTest, NewFileIsOwnerOnlyEvenWithAPermissiveUmask) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no mode bits";
#else
  support::TempDir dir;
  const std::string path = Utf8(dir / "belvoran.json");
  // With an empty mask the system takes no bits away, so the mode seen below is the one Save
  // itself asked for.
  const mode_t old_mask = umask(0);
  support::CapturingConsole console;
  const auto saved = Filled().Save(path, console);
  // Put back before any assertion: the mask belongs to the whole process, and a failed ASSERT
  // returns at once, which would leave it at zero for later tests.
  umask(old_mask);
  ASSERT_TRUE(saved.has_value());
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(SaveTest, UnopenableFileIsReportedAndLeftAlone) {
  support::TempDir dir;
  const std::string a_file = Utf8(dir / "file");
  WriteFile(a_file, "x");
  const std::string under_a_file = Utf8(dir.Path() / "file" / "belvoran.json");
  const std::string a_folder = Utf8(dir / "sub");
  fs::create_directory(a_folder);
  // Two ways to be unopenable: a parent that is a regular file, so no folder can be made there,
  // and a path that is itself a folder.
  for (const std::string& path : {under_a_file, a_folder}) {
    support::CapturingConsole console;
    const base::Status saved = Filled().Save(path, console);
    ASSERT_FALSE(saved.has_value()) << path;
    EXPECT_THAT(saved.error().Text(), StartsWith("open " + path + ": "));
    // "Saving" is not printed when opening fails, unlike in the failed-write test below.
    EXPECT_EQ(console.Text(), "Error Saving: " + saved.error().Text() + "\n");
  }
  EXPECT_EQ(ReadFile(a_file), "x");
  EXPECT_TRUE(fs::is_directory(a_folder));
  // Also rules out a temporary file dropped inside the folder.
  EXPECT_TRUE(fs::is_empty(a_folder));
}

// A new user has no settings folder yet (~/.config on a fresh account): the first save
// creates it, owner-only.
TEST(SaveTest, MissingSettingsFolderIsCreated) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows settings folder is the application-data folder, which exists";
#else
  support::TempDir dir;
  // Two levels are missing, "home" and ".config", so creating just the last one would not be
  // enough.
  const std::string path = Utf8(dir.Path() / "home" / ".config" / "belvoran.json");
  support::CapturingConsole console;
  ASSERT_TRUE(Filled().Save(path, console).has_value());
  EXPECT_EQ(LoadConfig(path, "unused").config, Filled());
  struct stat st{};
  ASSERT_EQ(stat(Utf8(dir.Path() / "home" / ".config").c_str(), &st), 0);
  // A folder needs the execute bit to be entered, hence 0700 where the file itself has 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

// A settings file kept elsewhere (a dotfiles folder) and linked into place stays linked: the
// file at the end of the links is replaced, whole, beside itself.
TEST(SaveTest, ALinkedSettingsFileStaysALinkAndItsTargetIsReplaced) {
#ifdef _WIN32
  GTEST_SKIP() << "links are followed on POSIX only";
#else
  struct Case {
    const char* name;
    // Link names are relative to the temporary folder. A leading @ in what a link holds stands for
    // that folder's path, which is known only at run time.
    std::vector<std::pair<std::string, std::string> > links;  // link name, what it holds
    std::string target;                                       // the file finally written
    bool target_exists;
  };
  // A relative link is resolved from the folder that holds it, not from the working directory:
  // conf/belvoran.json leads to conf/link2, and its "../dots/real.json" leads from conf to
  // dots/real.json.
  const Case cases[] = {
      {"absolute", {{"conf/belvoran.json", "@/dots/belvoran.json"}}, "dots/belvoran.json", true},
      {"relative, through a second link",
       {{"conf/belvoran.json", "link2"}, {"conf/link2", "../dots/real.json"}},
       "dots/real.json",
       true},
      {"dangling: the target is made",
       {{"conf/belvoran.json", "../dots/new.json"}},
       "dots/new.json",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    fs::create_directories(dir / "conf");
    fs::create_directories(dir / "dots");
    const std::string target = Utf8(dir / c.target);
    // The 300 spaces make the old file longer than the new line, so an overwrite that did not
    // replace the whole file would leave a tail.
    if (c.target_exists) WriteFile(target, std::string(300, ' ') + EncodeConfig(Config{}));
    for (const auto& [name, to] : c.links) {
      const std::string resolved = to.starts_with('@') ? Utf8(dir.Path()) + to.substr(1) : to;
      // A link may be made before what it points to exists; both the chained and the dangling case
      // depend on this.
      fs::create_symlink(resolved, dir / name);
    }
    const std::string path = Utf8(dir / "conf" / "belvoran.json");
    support::CapturingConsole console;
    ASSERT_TRUE(Filled().Save(path, console).has_value());
    EXPECT_EQ(console.Text(), "Saving\n");
    // is_symlink looks at the link itself without following it, so a link replaced by a regular
    // file is caught here.
    for (const auto& link : c.links) EXPECT_TRUE(fs::is_symlink(dir / link.first)) << link.first;
    EXPECT_EQ(ReadFile(target), EncodeConfig(Filled()));
    EXPECT_EQ(LoadConfig(path, "unused").config, Filled());
    // No temporary file is left anywhere.
    EXPECT_EQ(Names(dir / "dots").size(), 1u);
    // The folder of the links must hold the links and nothing else.
    EXPECT_EQ(Names(dir / "conf").size(), c.links.size());
  }
#endif
}

TEST(SaveTest, ALoopOfLinksIsAnErrorAndChangesNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "links are followed on POSIX only";
#else
  support::TempDir dir;
  const std::string path = Utf8(dir / "belvoran.json");
  fs::create_symlink("other", path);
  // The two links point at each other, so following them never arrives at a file. Save has to give
  // up with an open error and not replace either link.
  fs::create_symlink("belvoran.json", dir / "other");
  support::CapturingConsole console;
  const base::Status saved = Filled().Save(path, console);
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved.error().Text(), StartsWith("open " + path + ": "));
  EXPECT_EQ(console.Text(), "Error Saving: " + saved.error().Text() + "\n");
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_TRUE(fs::is_symlink(dir / "other"));
#endif
}

TEST(SaveTest, FailedWriteKeepsThePreviousSettings) {
#ifdef _WIN32
  GTEST_SKIP() << "the write failure is simulated with a POSIX file size limit";
#else
  support::TempDir dir;
  const std::string path = Utf8(dir / "belvoran.json");
  const std::string old_content = EncodeConfig(Config{.login = "old"});
  WriteFile(path, old_content);
  Config bigger = Filled();
  // 4096 bytes of password cannot fit under the 1024-byte limit set below, so the write is sure to
  // fail partway.
  bigger.password = std::string(4096, 'p');
  support::CapturingConsole console;
  base::Status saved;
  {
    // Confined to this block so that the limit covers the Save call and not the checks after it.
    support::FileSizeLimit limit(1024);
    saved = bigger.Save(path, console);
  }
  ASSERT_FALSE(saved.has_value());
  // The message names the settings file the user knows, whatever file was being written at the
  // time.
  EXPECT_THAT(saved.error().Text(), StartsWith("write " + path + ": "));
  // Said as an open failure is: standard output must not suggest the settings were saved.
  EXPECT_EQ(console.Text(), "Saving\nError Saving: " + saved.error().Text() + "\n");
  // The old bytes survive only if the new text is complete before it takes the place of the old
  // file; truncating first would lose them.
  EXPECT_EQ(ReadFile(path), old_content);
  // The partly written file must be cleared away as well.
  EXPECT_THAT(Names(dir.Path()), ::testing::ElementsAre("belvoran.json"));
#endif
}

}  // namespace
}  // namespace settings
