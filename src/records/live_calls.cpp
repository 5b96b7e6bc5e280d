/*
 * Turns the calls in progress into a text snapshot and back, and keeps the newest snapshot in a
 * file. Post formats on the calling task and hands the text to a line writer, whose callback,
 * Replace, cuts the newest snapshot out of the batch and moves it over the file. Read parses the
 * file, one conversation at a time through ReadCall. FormatLiveCalls and the parser must change
 * together, as both rest on the same header, field order and channel count.
 */
#include "records/live_calls.hpp"

#include <utility>

#include "base/file_io.hpp"
#include "base/line_writer.hpp"
#include "records/field_text.hpp"

namespace records {
namespace {

constexpr std::string_view kHeader = "belvoran calls in progress 1\n";

// Room for the snapshots waiting for the writer's task: a few thousand calls in progress.
constexpr std::size_t kQueueBytes = 4 * 1024 * 1024;
// The writer's task stays for the next change this long.
constexpr base::Nanos kLinger = std::chrono::seconds(1);

// The "-" keeps the field from being empty; ReadCall looks only for 'l' and 'n', so it reads back
// as neither.
std::string Flags(const calls::LiveCall::Channel& ch) {
  std::string flags;
  if (ch.local) flags += 'l';
  if (ch.numbered_device) flags += 'n';
  return flags.empty() ? "-" : flags;
}

// Reads the lines of one conversation from `lines` at `at` (its "L" line), and moves `at`
// past them; false when they do not parse.
bool ReadCall(const std::vector<std::string_view>& lines, std::size_t& at, calls::LiveCall& call) {
  const std::vector<std::string_view> f = SplitFields(lines[at++]);
  if (f.size() != 5 || f[0] != "L") return false;
  const auto start = ParseInt<std::int64_t>(f[1]);
  auto caller = DecodeField(f[2]);
  auto other = DecodeField(f[3]);
  const auto count = ParseInt<std::size_t>(f[4]);
  // `at` is already past the "L" line, so the count may be at most the lines left: with 4 lines
  // and "L" at index 1, at most 2. Without this the loop below could index past the end.
  if (!start || !caller || !other || !count || *count > lines.size() - at) return false;
  call.start = base::WallTime(base::Nanos(*start));
  call.caller = std::move(*caller);
  call.other = std::move(*other);
  for (std::size_t k = 0; k < *count; ++k) {
    const std::vector<std::string_view> h = SplitFields(lines[at++]);
    if (h.size() != 6 || h[0] != "H") return false;
    auto id = DecodeField(h[1]);
    auto number = DecodeField(h[2]);
    auto device = DecodeField(h[3]);
    auto bridge = DecodeField(h[5]);
    if (!id || !number || !device || !bridge) return false;
    const std::string_view flags = h[4];
    call.path.push_back({std::move(*id), std::move(*number), std::move(*device),
                         flags.find('l') != std::string_view::npos,
                         flags.find('n') != std::string_view::npos, std::move(*bridge)});
  }
  return true;
}

}  // namespace

std::string LiveFileOf(const std::string& journal_path) { return journal_path + ".live"; }

std::string FormatLiveCalls(const KeptCalls& kept) {
  std::string text(kHeader);
  text += "X " + EncodeField(kept.exchange) + '\n';
  for (const calls::LiveCall& call : kept.calls) {
    // The channel count tells ReadCall how many "H" lines follow: a caller "Front Desk" with two
    // channels gives "L 5000 Front%20Desk 12 2" and two "H" lines.
    text += "L " + std::to_string(call.start.time_since_epoch().count()) + ' ' +
            EncodeField(call.caller) + ' ' + EncodeField(call.other) + ' ' +
            std::to_string(call.path.size()) + '\n';
    for (const calls::LiveCall::Channel& ch : call.path) {
      text += "H " + EncodeField(ch.id) + ' ' + EncodeField(ch.number) + ' ' +
              EncodeField(ch.device) + ' ' + Flags(ch) + ' ' + EncodeField(ch.bridge) + '\n';
    }
  }
  return text;
}

base::Result<KeptCalls> ParseLiveCalls(std::string_view text) {
  if (!text.starts_with(kHeader)) return base::Fail("not a file of calls in progress");
  std::vector<std::string_view> lines;
  for (std::size_t begin = kHeader.size(); begin < text.size();) {
    const std::size_t end = text.find('\n', begin);
    // FormatLiveCalls ends every line with a line end, so a last line without one was cut short. A
    // cut exactly at a line end passes here; inside a chain the channel count then rejects that
    // call.
    if (end == std::string_view::npos)
      return base::Fail("the file of calls in progress breaks off");
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  KeptCalls kept;
  std::size_t at = 0;
  if (at < lines.size() && lines[at].starts_with("X ")) {
    // An exchange that does not decode stays empty, and the calls after it are still read.
    auto exchange = DecodeField(lines[at++].substr(2));
    if (exchange) kept.exchange = std::move(*exchange);
  }
  while (at < lines.size()) {
    calls::LiveCall call;
    // ReadCall moves `at` on by at least one line even when it fails, so this loop ends; a
    // half-filled call is dropped.
    if (ReadCall(lines, at, call)) {
      kept.calls.push_back(std::move(call));
    } else {
      while (at < lines.size() && !lines[at].starts_with("L ")) ++at;  // the next one
    }
  }
  return kept;
}

class LiveCallsFile::Impl {
 public:
  Impl(const std::string& path, std::function<void(const base::MaybeError&)> on_fault)
      : writer_({.capacity_bytes = kQueueBytes,
                 .write = [path](std::string_view batch) { return Replace(path, batch); },
                 .on_fault = std::move(on_fault),
                 .linger = kLinger}) {}

  base::LineWriter writer_;

 private:
  // The batch holds one or more snapshots, oldest first: the newest replaces the file.
  static base::Status Replace(const std::string& path, std::string_view batch) {
    // Encoded texts hold no blanks, so the header cannot turn up inside one. With snapshots of 100
    // and 120 bytes, rfind gives 100 and only the last 120 bytes are written.
    std::size_t newest = batch.rfind(kHeader);
    if (newest == std::string_view::npos) newest = 0;
    auto pending = base::PendingFile::Create(path + ".", base::FileMode::kOwnerOnly, path);
    if (!pending) return std::unexpected(pending.error());
    // The move comes only after the new file is written and closed, so a failure here leaves the
    // previous snapshot in place.
    if (auto written = pending->WriteAndClose(batch.substr(newest)); !written) return written;
    return pending->ReplaceTo(path);
  }
};

LiveCallsFile::LiveCallsFile(std::string path,
                             std::function<void(const base::MaybeError&)> on_fault)
    : path_(std::move(path)), impl_(std::make_unique<Impl>(path_, std::move(on_fault))) {}

// Defined here, where Impl is complete, as unique_ptr needs to delete it.
LiveCallsFile::~LiveCallsFile() = default;

base::Result<KeptCalls> LiveCallsFile::Read() const {
  base::Result<std::string> text = base::ReadWholeFile(path_);
  if (!text) {
    if (base::IsMissing(text.error())) return KeptCalls{};
    return std::unexpected(text.error());
  }
  // An empty file lacks the header and would be an error in ParseLiveCalls; here it counts as no
  // calls kept.
  if (text->empty()) return KeptCalls{};
  return ParseLiveCalls(*text);
}

void LiveCallsFile::Post(const KeptCalls& kept) {
  (void)impl_->writer_.Post(FormatLiveCalls(kept));
}

bool LiveCallsFile::Flush(base::Deadline deadline) { return impl_->writer_.Flush(deadline); }

}  // namespace records
