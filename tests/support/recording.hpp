// Recorded manager traffic of real exchanges (tests/fixtures), and the records each recording
// must give (tests/fixtures/records.tsv).
//
// A recording is the byte stream one manager connection received; beside it, a .times file
// may list the arrival time, byte offset and length of every chunk received. Plain functions
// over files; no shared state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ami/message.hpp"
#include "base/clock.hpp"

namespace support {

// One message of a recording (its lines and the empty line that ends it) and when its last
// byte arrived; the first one starts with the greeting line.
struct RecordedMessage {
  std::string bytes;
  std::optional<base::WallTime> arrived;  // empty without a .times file
};

// The messages of `name` (a path under the fixtures folder, such as
// "asterisk-1.4/call-busy.raw"); empty when the file cannot be read.
std::vector<RecordedMessage> LoadRecording(const std::string& name);

// A recorded message parsed; null when it does not parse.
ami::MessagePtr ParseRecorded(const RecordedMessage& message);
// Whether a recorded message is an event (an "OriginateResponse", say, is a response).
bool IsEvent(const RecordedMessage& message);

// A record a recording must give; `seconds` is empty where the recording has no pace.
struct ExpectedRecord {
  std::string caller;
  std::string other;
  std::optional<double> seconds;
};

struct RecordingCase {
  std::string name;  // path under the fixtures folder
  std::vector<ExpectedRecord> records;
};

// Every recording of records.tsv with its records, in the file's order.
std::vector<RecordingCase> LoadRecordingCases();

}  // namespace support
