/*
 * Cuts a recorded byte stream into messages at each empty line and dates each message by the chunk
 * that brought its last byte. A separate table names the recordings and the records expected of
 * them; its names are paths that LoadRecording accepts. Single messages go through the real
 * scanner and parser, on which the event check builds. An unreadable file counts as empty, so a
 * wrong path shows up as missing messages or cases, not as an error.
 */
#include "support/recording.hpp"

#include <chrono>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include "ami/line_scanner.hpp"
#include "ami/message.hpp"
#include "support/memory_io.hpp"

namespace support {

namespace {

std::string ReadFile(const std::string& path) {
  // Binary mode keeps every CR LF as recorded; the cuts and the chunk offsets depend on exact byte
  // positions.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string FixturePath(const std::string& name) {
  return std::string(BELVORAN_FIXTURES) + "/" + name;
}

// A chunk of a .times file: when it arrived and where it ends in the recording.
struct Chunk {
  base::WallTime arrived;
  // One past the chunk's last byte: offset 10 and length 15 give 25.
  std::size_t end;
};

std::vector<Chunk> ReadTimes(const std::string& path) {
  std::vector<Chunk> chunks;
  std::ifstream in(path);
  long double seconds = 0;
  std::size_t offset = 0, length = 0;
  while (in >> seconds >> offset >> length) {
    const auto since_epoch =
        std::chrono::duration_cast<base::Nanos>(std::chrono::duration<long double>(seconds));
    chunks.push_back(Chunk{base::WallTime(since_epoch), offset + length});
  }
  return chunks;
}

}  // namespace

std::vector<RecordedMessage> LoadRecording(const std::string& name) {
  const std::string raw = ReadFile(FixturePath(name));
  std::string times_path = FixturePath(name);
  // Swaps the last four characters, so the name must end in an extension of that length, such as
  // ".raw".
  times_path.replace(times_path.size() - 4, 4, ".times");
  const std::vector<Chunk> chunks = ReadTimes(times_path);

  std::vector<RecordedMessage> messages;
  // Never moves back, as message ends only grow. With chunks ending at 10 and 25, a message ending
  // at 20 takes the second chunk's time.
  std::size_t chunk = 0;
  for (std::size_t start = 0; start < raw.size();) {
    std::size_t end = raw.find("\r\n\r\n", start);
    if (end == std::string::npos) break;  // an unfinished message is not a message
    end += 4;
    RecordedMessage msg{raw.substr(start, end - start), std::nullopt};
    while (chunk < chunks.size() && chunks[chunk].end < end) ++chunk;
    if (chunk < chunks.size()) msg.arrived = chunks[chunk].arrived;
    messages.push_back(std::move(msg));
    start = end;
  }
  return messages;
}

std::vector<RecordingCase> LoadRecordingCases() {
  std::vector<RecordingCase> cases;
  std::istringstream table(ReadFile(FixturePath("records.tsv")));
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    // Only neighbouring rows of the same name share a case. It is added before the cell count is
    // checked, so a recording without records is still listed.
    if (cases.empty() || cases.back().name != fields[0]) cases.push_back({fields[0], {}});
    if (fields.size() < 4) continue;  // "-": no record
    ExpectedRecord record{fields[1], fields[2], std::nullopt};
    if (fields[3] != "?") record.seconds = std::stod(fields[3]);
    cases.back().records.push_back(std::move(record));
  }
  return cases;
}

ami::MessagePtr ParseRecorded(const RecordedMessage& message) {
  StringSource source(message.bytes);
  ami::LineScanner scanner(source);
  base::Result<ami::MessagePtr> msg = ami::ParseMessage(scanner);
  return msg ? *msg : nullptr;
}

bool IsEvent(const RecordedMessage& message) {
  const ami::MessagePtr msg = ParseRecorded(message);
  return msg && msg->type == "Event";
}

}  // namespace support
