// The file functions' failures on real files: each names its operation and the file in its
// text, and carries the same as its kind and path, which is what tells one fault from another.
#include "base/file_io.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;

// One way to make a file function fail, with the error it must give. The fields from kind to
// posix_code are the expected values; only fail does any work.
struct FailureCase {
  const char* name;
  base::ErrorKind kind;
  const char* operation;  // as the text names it
  const char* path;       // below the test's folder: the file the error concerns
  // The exact errno, compared only outside Windows; elsewhere the test just requires a nonzero
  // code.
  int posix_code;
  // Runs twice in the same folder, so it must leave the folder able to fail the same way again.
  std::function<base::Status(const fs::path& dir)> fail;
};

// Lets a lambda pass on the error of a result that carries a value, such as the one from
// ReadWholeFile, as a plain Status.
base::Status Failed(const base::Error& error) { return std::unexpected(error); }

class FileFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FileFailureTest, NamesItsOperationAndFile) {
  support::TempDir dir;
  // A regular file standing where FolderInsideAFile needs a folder, which gives ENOTDIR. The other
  // cases rely on "missing" and "from" not existing.
  support::WriteAll(dir / "file", "a file, not a folder");
  const FailureCase& c = GetParam();
  const base::Status status = c.fail(dir.Path());
  ASSERT_FALSE(status.has_value());
  const base::Error& error = status.error();
  const std::string path = (dir / c.path).string();
  EXPECT_EQ(error.Kind(), c.kind);
  EXPECT_EQ(error.Path(), path);
  EXPECT_NE(error.Code(), 0);
  // For ReadMissing in a folder /tmp/t the text must start with "open /tmp/t/missing: "; what
  // follows is the system's wording, which differs by platform.
  EXPECT_TRUE(error.Text().starts_with(std::string(c.operation) + " " + path + ": "))
      << error.Text();
#ifndef _WIN32
  EXPECT_EQ(error.Code(), c.posix_code);
  EXPECT_EQ(error.Text(),
            std::string(c.operation) + " " + path + ": " + std::strerror(c.posix_code));
#endif
  // The same failure again is the same fault.
  const base::Status again = c.fail(dir.Path());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().SameFault(error));
}

// The last argument makes each case's name the end of its test name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Operations, FileFailureTest,
    ::testing::Values(
        FailureCase{"ReadMissing", base::ErrorKind::kOpen, "open", "missing", ENOENT,
                    [](const fs::path& dir) -> base::Status {
                      auto read = ReadWholeFile((dir / "missing").string());
                      return read ? base::Status() : Failed(read.error());
                    }},
        FailureCase{
            "FolderInsideAFile", base::ErrorKind::kMakeFolder, "mkdir", "file/inside", ENOTDIR,
            [](const fs::path& dir) { return CreateFolders((dir / "file/inside").string()); }},
        FailureCase{"MoveOfNothing", base::ErrorKind::kRename, "rename", "to", ENOENT,
                    [](const fs::path& dir) {
                      // The source "from" is what does not exist, yet the error must carry the
                      // destination "to".
                      return MoveReplacing((dir / "from").string(), (dir / "to").string());
                    }},
        FailureCase{"AppendInAMissingFolder", base::ErrorKind::kOpen, "open", "missing/log", ENOENT,
                    [](const fs::path& dir) -> base::Status {
                      auto opened = AppendFile::Open((dir / "missing/log").string());
                      return opened ? base::Status() : Failed(opened.error());
                    }},
        FailureCase{"PendingInAMissingFolder", base::ErrorKind::kOpen, "open", "missing/record",
                    ENOENT,
                    [](const fs::path& dir) -> base::Status {
                      // The error must carry the final path given last, not the "tmp-" path given
                      // first.
                      auto created =
                          PendingFile::Create((dir / "missing/tmp-").string(), FileMode::kOrdinary,
                                              (dir / "missing/record").string());
                      return created ? base::Status() : Failed(created.error());
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace base
