/*
 * Scope guards for tests that touch the file system, plus whole-file read and write. Each guard
 * changes something in its constructor and undoes it in its destructor, so a ReadOnly on something
 * inside a TempDir must end before that folder does.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#endif

namespace support {

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 rng(seed());
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  // An existing name makes create_directory return false, so a folder already there is never
  // adopted; another random name is tried instead.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = base / ("belvoran-test-" + std::to_string(rng()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// path_ is declared before before_, so it is already set when status reads it.
ReadOnly::ReadOnly(std::filesystem::path path)
    : path_(std::move(path)), before_(std::filesystem::status(path_).permissions()) {
  using std::filesystem::perms;
  std::filesystem::permissions(path_, perms::owner_write | perms::group_write | perms::others_write,
                               std::filesystem::perm_options::remove);
}

ReadOnly::~ReadOnly() {
  std::error_code ignored;
  std::filesystem::permissions(path_, before_, ignored);
}

bool ReadOnly::Works() {
#ifdef _WIN32
  return false;
#else
  return geteuid() != 0;
#endif
}

#ifndef _WIN32
FileSizeLimit::FileSizeLimit(unsigned long long bytes) {
  // The default action of SIGXFSZ ends the process; ignored, the write fails with EFBIG instead.
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  old_soft_ = limit.rlim_cur;
  // Only the soft limit drops, since an unprivileged process could not raise the hard one again.
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(old_soft_);
  setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, old_handler_);
}
#endif

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are flushed before
  // returning.
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace support
