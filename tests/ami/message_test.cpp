#include "ami/message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/memory_io.hpp"

namespace ami {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;
using Params = std::vector<std::pair<std::string, std::string>>;

TEST(Canonical, Examples) {
  const std::pair<std::string, std::string> cases[] = {
      {"ActionID", "Actionid"},
      {"CallerIDNum", "Calleridnum"},
      {"Uniqueid1", "Uniqueid1"},
      {"UNIQUEID", "Uniqueid"},
      {"event", "Event"},
      {"SUCCESS", "Success"},
      {"x-caller-id", "X-Caller-Id"},
      {"X--a-", "X--A-"},
      {"-x", "-X"},
      {"1abc", "1abc"},
      {"", ""},
      {"Caller ID", "Caller ID"},
      {"Call_ID", "Call_ID"},
      {"Caller.ID", "Caller.ID"},
      {"N\xC3\xA4me", "N\xC3\xA4me"},  // a non-ASCII byte leaves the text unchanged
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Canonical(in), want) << in;
}

// The canonical form by its definition, one byte at a time.
std::string CanonicalByDefinition(std::string_view text) {
  std::string out(text);
  bool starts_word = true;
  for (char& c : out) {
    const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
    if (!upper && !lower && !(c >= '0' && c <= '9') && c != '-') return std::string(text);
    if (starts_word && lower) c = static_cast<char>(c - 'a' + 'A');
    if (!starts_word && upper) c = static_cast<char>(c - 'A' + 'a');
    starts_word = c == '-';
  }
  return out;
}

// Keys are converted several bytes at a time: every length, and each byte at the edges of
// the alphabet's ranges at every position, must give what the definition gives.
TEST(Canonical, AgreesWithDefinitionAtEveryLengthAndPosition) {
  const std::string_view base = "uNiQuEiD1lInK-eDiD2cHaNnEl";
  const std::string probes = {'-', '0', '9', 'a', 'z', 'A',  'Z',    '/',    ':',    '@',
                              '[', '`', '{', '_', ' ', '\0', '\x7F', '\x80', '\xC3', '\xFF'};
  std::vector<std::string> wrong;
  for (std::size_t n = 0; n <= base.size(); ++n) {
    for (std::size_t pos = 0; pos < n; ++pos) {
      for (char probe : probes) {
        std::string key(base.substr(0, n));
        key[pos] = probe;
        if (Canonical(key) != CanonicalByDefinition(key)) wrong.push_back(key);
      }
    }
  }
  EXPECT_THAT(wrong, IsEmpty());
}

// A table keeps its keys and values in one buffer that grows while entries are set; views
// into it handed back to Set, replaced values and copies must all stay correct across that.
TEST(ParamTable, SetFindReplaceAndCopy) {
  ParamTable t;
  EXPECT_EQ(t.Find("A"), std::nullopt);
  t.Set("Channel", "PJSIP/100-00000001");
  t.Set("Empty", "");
  t.Set("", "no key");
  EXPECT_EQ(t.Find("Empty"), std::string_view());
  EXPECT_EQ(t.Find(""), "no key");
  EXPECT_EQ(t.Find("channel"), std::nullopt);  // keys compare byte for byte
  EXPECT_EQ(t.Find("Channe"), std::nullopt);

  // Values taken from the table itself, while each Set grows its buffer.
  for (int i = 0; i < 8; ++i) {
    t.Set("Copy" + std::to_string(i), t.Get("Channel"));
    t.Set("Channel", t.Get("Channel"));
  }
  t.Set(t.Get("Channel"), "key from a value");
  EXPECT_EQ(t.Get("Copy7"), "PJSIP/100-00000001");
  EXPECT_EQ(t.Get("PJSIP/100-00000001"), "key from a value");

  ParamTable copy = t;
  t.Set("Channel", "replaced");  // keeps its place
  copy.Set("Empty", "filled in the copy");
  Params want = {{"Channel", "replaced"}, {"Empty", ""}, {"", "no key"}};
  for (int i = 0; i < 8; ++i) want.emplace_back("Copy" + std::to_string(i), "PJSIP/100-00000001");
  want.emplace_back("PJSIP/100-00000001", "key from a value");
  EXPECT_THAT(Params(t.begin(), t.end()), ElementsAreArray(want));
  want[0].second = "PJSIP/100-00000001";
  want[1].second = "filled in the copy";
  EXPECT_THAT(Params(copy.begin(), copy.end()), ElementsAreArray(want));
}

ParamTable TableOf(const Params& entries) {
  ParamTable t;
  for (const auto& [key, value] : entries) t.Set(key, value);
  return t;
}

// One set of hints read across tables of several shapes, in an order that makes every hint
// wrong now and then: two sizes taking turns, a third size, a key that moves within one size,
// a key that is absent and then present in a table of the same size, an empty value, a key
// that differs from the wanted one in case only.
// Whatever the hints hold, the values are GetMany's.
TEST(ParamTable, GetManyAtGivesGetManysValuesWhateverTheHints) {
  const Params dialler = {{"Channel", "Local/a;2"},
                          {"Uniqueid", "1.5"},
                          {"Destchannel", "Local/b;1"},
                          {"Destuniqueid", "1.6"},
                          {"Dialstatus", "ANSWER"}};
  const Params no_dialler = {
      {"Destchannel", "Local/a;1"}, {"Destuniqueid", "1.4"}, {"Dialstatus", "ANSWER"}};
  const Params moved = {{"Destuniqueid", "1.7"},
                        {"Channel", "x"},
                        {"Uniqueid", ""},
                        {"Destchannel", "SIP/1"},
                        {"Dialstatus", "BUSY"}};
  const Params other_case = {{"Uniqueid", "1.8"},
                             {"DestUniqueid", "wrong case"},
                             {"Destuniqueid", "1.9"},
                             {"Destchannel", "SIP/2"}};
  // The size of no_dialler, with the key absent there present.
  const Params no_destination = {
      {"Uniqueid", "1.10"}, {"Destuniqueid", "1.11"}, {"Dialstatus", "CANCEL"}};
  const Params empty = {};
  const std::vector<const Params*> order = {
      &dialler, &no_dialler, &dialler,        &no_dialler, &moved,
      &dialler, &moved,      &other_case,     &no_dialler, &empty,
      &dialler, &other_case, &no_destination, &no_dialler, &no_destination};
  const std::array<std::string_view, 3> keys = {"Destuniqueid", "Uniqueid", "Destchannel"};
  ParamTable::Hints<3> hints;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const ParamTable t = TableOf(*order[i]);
    const auto want = t.GetMany(keys);
    const auto got = t.GetManyAt(keys, hints);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      EXPECT_EQ(got[k], want[k]) << "table " << i << ", key " << keys[k];
      EXPECT_EQ(got[k].data() == nullptr, want[k].data() == nullptr)
          << "table " << i << ", key " << keys[k] << ": found and absent differ";
    }
  }
  EXPECT_EQ(TableOf(other_case).GetManyAt(keys, hints)[0], "1.9");
  EXPECT_EQ(TableOf(moved).GetManyAt(keys, hints)[1], "");
}

struct Expected {
  std::string head, type, value;
  Params params;
};

struct Outcome {
  std::vector<MessagePtr> messages;
  std::optional<std::string> error;
};

Outcome ParseAll(std::string input, std::size_t chunk = 1 << 20,
                 MessageReader::LineEnds ends = MessageReader::LineEnds::kLf) {
  support::StringSource source(std::move(input), chunk);
  ami::LineScanner scanner(source);
  MessageReader reader(nullptr, ends);
  Outcome out;
  for (;;) {
    auto r = reader.Next(scanner);
    if (!r) {
      out.error = r.error().Text();
      return out;
    }
    if (!*r) return out;
    out.messages.push_back(*r);
  }
}

void ExpectMessage(const Message& m, const Expected& want) {
  EXPECT_EQ(m.head, want.head);
  EXPECT_EQ(m.type, want.type);
  EXPECT_EQ(m.value, want.value);
  ASSERT_TRUE(m.params.has_value());
  Params got(m.params->begin(), m.params->end());
  EXPECT_THAT(got, ElementsAreArray(want.params));
}

struct ParseCase {
  const char* name;
  std::string input;
  std::vector<Expected> messages;
  std::optional<std::string> error;
};

TEST(ParseMessage, Table) {
  const std::string long_value(65536 - 2 - 1, 'v');  // "K:" + value + LF = 65536 bytes
  const ParseCase cases[] = {
      {"empty_stream", "", {}, {}},
      {"empty_lines_are_empty_messages",
       "\r\nEvent: A\r\n\r\n\r\n",
       {{}, {"", "Event", "A", {}}, {}},
       {}},
      {"greeting_becomes_head",
       "Asterisk Call Manager/11.0.0\r\nResponse: Success\r\nActionID: k71\r\n\r\n",
       {{"Asterisk Call Manager/11.0.0", "Response", "Success", {{"Actionid", "k71"}}}},
       {}},
      {"colon_less_after_kind_line_is_head",
       "Response: Follows\r\nPrivilege granted\r\nA: 1\r\n\r\n",
       {{"Privilege granted", "Response", "Follows", {{"A", "1"}}}},
       {}},
      {"kind_line_any_case_no_blank",
       "response:SUCCESS\n\nEvent: newchannel\n\n",
       {{"", "Response", "Success", {}}, {"", "Event", "Newchannel", {}}},
       {}},
      {"later_kind_line_overwrites", "Event: A\nAction: b\n\n", {{"", "Action", "B", {}}}, {}},
      {"kind_value_with_blank_or_underscore_kept",
       "Event: new CHANNEL\n\nEvent: Dial_End\n\n",
       {{"", "Event", "new CHANNEL", {}}, {"", "Event", "Dial_End", {}}},
       {}},
      {"values_trimmed_colons_kept_empty_key",
       "Event: X\nAppData:  a:b:c \n: nokey\nK:\n\n",
       {{"", "Event", "X", {{"Appdata", "a:b:c"}, {"", "nokey"}, {"K", ""}}}},
       {}},
      {"same_key_in_other_case_overwrites",
       "ActionID: 1\nActionid: 2\nX: y\n\n",
       {{"", "", "", {{"Actionid", "2"}, {"X", "y"}}}},
       {}},
      {"value_not_canonical",
       "Event: X\nState: UP\n\n",
       {{"", "Event", "X", {{"State", "UP"}}}},
       {}},
      {"blank_only_line_is_head", "   \nA: b\n\n", {{"   ", "", "", {{"A", "b"}}}}, {}},
      {"colon_less_after_param",
       "Event: X\nA: b\nbroken line\n\n",
       {},
       "Line missing colon: 'broken line'"},
      {"second_colon_less_line", "Hello\nAgain\n\n", {}, "Line missing colon: 'Again'"},
      {"error_after_good_messages",
       "A: 1\n\nA: 2\n   \n",
       {{"", "", "", {{"A", "1"}}}},
       "Line missing colon: '   '"},
      {"stream_ends_mid_message",
       "A: 1\n\nEvent: Partial\nB: 2\n",
       {{"", "", "", {{"A", "1"}}}},
       {}},
      {"last_line_without_lf_then_end", "A: 1\n\nB: 2", {{"", "", "", {{"A", "1"}}}}, {}},
      {"line_at_limit", "K:" + long_value + "\n\n", {{"", "", "", {{"K", long_value}}}}, {}},
      {"line_over_limit",
       "K:" + long_value + "v\n\n",
       {},
       std::string(ami::LineScanner::kLineTooLong)},
      {"not_utf8_passes_through",
       "Event: X\nName: \xFF\xFEz\xC2\n\n",
       {{"", "Event", "X", {{"Name", "\xFF\xFEz\xC2"}}}},
       {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
      Outcome got = ParseAll(c.input, chunk);
      EXPECT_EQ(got.error, c.error);
      ASSERT_EQ(got.messages.size(), c.messages.size());
      for (std::size_t i = 0; i < c.messages.size(); ++i)
        ExpectMessage(*got.messages[i], c.messages[i]);
    }
  }
}

// What an exchange may send within its protocol: an LF alone inside a value of a stream whose
// lines end in CR LF (learnt from its first line), and a command's output as Asterisk 1.4 to 11
// frame it.
TEST(ParseMessage, LfAloneInAValueAndCommandOutput) {
  const std::string greeting = "Asterisk Call Manager/11.0.0";
  const std::string near_limit(65536 - 2 - 3, 'v');  // "K:" + it + LF + "w" + CR LF: over
  const ParseCase cases[] = {
      {"lf_alone_stays_in_the_value",
       greeting + "\r\nEvent: X\r\nBody: a\nb\n\nc\r\nN: 1\r\n\r\n",
       {{greeting, "Event", "X", {{"Body", "a\nb\n\nc"}, {"N", "1"}}}},
       {}},
      {"lf_stream_ends_lines_at_every_lf",
       greeting + "\nEvent: X\nBody: a\nb\n\n",
       {},
       "Line missing colon: 'b'"},
      {"joined_line_held_to_the_limit",
       greeting + "\r\nK:" + near_limit + "\nw\r\n\r\n",
       {},
       std::string(ami::LineScanner::kLineTooLong)},
      {"command_output_read_whole",
       greeting + "\r\nResponse: Follows\r\nPrivilege: Command\r\nActionID: 7\r\nChannel  State\n\n"
                  "no: param\n0 active channels\n--END COMMAND--\r\n\r\nEvent: After\r\n\r\n",
       {{greeting,
         "Response",
         "Follows",
         {{"Privilege", "Command"},
          {"Actionid", "7"},
          {"Output", "Channel  State\n\nno: param\n0 active channels"}}},
        {"", "Event", "After", {}}},
       {}},
      {"command_output_glued_to_its_marker",
       "Response: Follows\r\nPrivilege: Command\r\nlast line--END COMMAND--\r\n\r\n",
       {{"", "Response", "Follows", {{"Privilege", "Command"}, {"Output", "last line"}}}},
       {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
      Outcome got = ParseAll(c.input, chunk, MessageReader::LineEnds::kAsFirstLine);
      EXPECT_EQ(got.error, c.error);
      ASSERT_EQ(got.messages.size(), c.messages.size());
      for (std::size_t i = 0; i < c.messages.size(); ++i)
        ExpectMessage(*got.messages[i], c.messages[i]);
    }
  }
  // Read line by line at every LF, the output is framed the same.
  Outcome plain = ParseAll(
      "Response: Follows\nPrivilege: Command\nno colon\n\n--END COMMAND--\n\nEvent: A\n\n");
  EXPECT_EQ(plain.error, std::nullopt);
  ASSERT_EQ(plain.messages.size(), 2u);
  EXPECT_EQ(plain.messages[0]->Param("Output"), "no colon\n");
  EXPECT_EQ(plain.messages[1]->value, "A");
}

TEST(ParseMessage, RecordedPingSession) {
  std::ifstream in(std::string(BELVORAN_FIXTURES) + "/asterisk-22/ping.raw", std::ios::binary);
  ASSERT_TRUE(in) << "fixture missing";
  std::stringstream raw;
  raw << in.rdbuf();
  Outcome got = ParseAll(raw.str());
  EXPECT_EQ(got.error, std::nullopt);
  ASSERT_GE(got.messages.size(), 3u);
  const Message& login = *got.messages[0];
  EXPECT_EQ(login.head, "Asterisk Call Manager/11.0.0");
  EXPECT_EQ(login.type, "Response");
  EXPECT_EQ(login.value, "Success");
  EXPECT_EQ(login.Param("Actionid"), "abc1");
  EXPECT_EQ(login.Param("Message"), "Authentication accepted");
  int pongs = 0, pongs_without_id = 0;
  for (const MessagePtr& m : got.messages) {
    if (m->Param("Ping") == "Pong") {
      ++pongs;
      if (!m->params->Find("Actionid")) ++pongs_without_id;
    }
  }
  EXPECT_EQ(pongs, 2);
  EXPECT_EQ(pongs_without_id, 1);
}

// The wire form of a parsed message, parameters in table order.
std::string WireForm(const Message& m) {
  support::StringSink sink;
  EXPECT_TRUE(m.Write(sink));
  return sink.Text();
}

// Messages parsed into recycled storage must read exactly as freshly allocated ones: nothing of
// the message whose storage it was may show (its head, kind, parameters, a replaced key's
// value), whatever the sizes. Each pooled message is dropped before the next parse, so every
// parse after the first reuses storage; one that grew beyond the kept limit is not reused.
TEST(ParseMessage, PooledMessagesReadAsFreshOnes) {
  std::string stream =
      "Asterisk Call Manager/11.0.0\r\nResponse: Success\r\nActionID: a1\r\nMessage: "
      "Authentication accepted\r\n\r\n"
      "A: 1\r\nB: 2\r\nA: 3\r\n\r\n"  // no head, no kind; a replaced value
      "\r\n"                          // all empty
      "Event: Hangup\r\nA: short\r\n\r\n"
      "K: " +
      std::string(MessagePool::kMaxKeptText + 100, 'v') +
      "\r\n\r\n"
      "Event: Newchannel\r\nChannel: PJSIP/100\r\n\r\n";
  for (const char* name : {"call-answered-callee-hangs-up.raw", "calls-overlapping.raw",
                           "call-busy.raw", "login-ok.raw", "ping.raw"}) {
    std::ifstream in(std::string(BELVORAN_FIXTURES) + "/asterisk-22/" + name, std::ios::binary);
    ASSERT_TRUE(in) << name << " missing";
    std::stringstream raw;
    raw << in.rdbuf();
    stream += raw.str();
  }
  const Outcome fresh = ParseAll(stream);
  ASSERT_EQ(fresh.error, std::nullopt);
  ASSERT_GT(fresh.messages.size(), 100u);

  MessagePool pool(2);
  support::StringSource source(stream);
  ami::LineScanner scanner(source);
  const Message* first_storage = nullptr;
  bool reused = false;
  for (const MessagePtr& want : fresh.messages) {
    base::Result<MessagePtr> got = ParseMessage(scanner, &pool);
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got);
    if (!first_storage) first_storage = got->get();
    reused = reused || (got->get() == first_storage && want != fresh.messages.front());
    EXPECT_EQ((*got)->head, want->head);
    EXPECT_EQ((*got)->type, want->type);
    EXPECT_EQ((*got)->value, want->value);
    EXPECT_EQ(WireForm(**got), WireForm(*want));
  }
  EXPECT_TRUE(reused) << "the pool never handed back a message's storage";
  base::Result<MessagePtr> end = ParseMessage(scanner, &pool);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// The pool's contract: storage comes back only once the last reference is gone, on any
// task, at most max_kept of it is kept, and messages outlive the pool.
TEST(MessagePool, RecyclesAfterLastReferenceBoundedAndOutlivesThePool) {
  auto pool = std::make_unique<MessagePool>(2);
  std::shared_ptr<Message> a = pool->Acquire();
  ASSERT_TRUE(a->params);
  a->type = "Event";
  a->value = "Newchannel";
  a->params->Set("Uniqueid", std::string(200, 'u'));
  const Message* storage = a.get();
  MessagePtr shared = a;
  a.reset();
  EXPECT_EQ(pool->Kept(), 0u) << "recycled while still referenced";
  EXPECT_EQ(shared->Param("Uniqueid"), std::string(200, 'u'));
  std::thread([m = std::move(shared)]() mutable { m.reset(); }).join();  // dropped elsewhere
  EXPECT_EQ(pool->Kept(), 1u);
  std::shared_ptr<Message> again = pool->Acquire();
  EXPECT_EQ(again.get(), storage);
  EXPECT_TRUE(again->type.empty());
  EXPECT_TRUE(again->value.empty());
  ASSERT_TRUE(again->params);
  EXPECT_TRUE(again->params->empty());
  EXPECT_EQ(again->params->Find("Uniqueid"), std::nullopt);

  std::vector<std::shared_ptr<Message>> many;
  for (int i = 0; i < 5; ++i) many.push_back(pool->Acquire());
  many.clear();
  EXPECT_EQ(pool->Kept(), 2u);  // the rest were freed

  again->params->Set("Kept", "after the pool");
  pool.reset();
  EXPECT_EQ(again->Param("Kept"), "after the pool");
  again.reset();  // freed, not returned (AddressSanitizer checks the memory)
}

TEST(MessageWrite, PingWithoutTableIsSixteenBytes) {
  Message ping;
  ping.type = "Action";
  ping.value = "ping";
  support::StringSink sink;
  ASSERT_TRUE(ping.Write(sink));
  EXPECT_EQ(sink.Text(), "Action: ping\r\n\r\n");
  EXPECT_EQ(sink.Text().size(), 16u);
  EXPECT_EQ(sink.Writes(), 2);  // one write per line
}

TEST(MessageWrite, HeadWithoutTypeAndValueWithoutType) {
  Message m;
  m.head = "Greeting";
  m.value = "dropped";
  m.params.emplace();
  m.params->Set("A", "1");
  m.params->Set("B", "");
  support::StringSink sink;
  ASSERT_TRUE(m.Write(sink));
  EXPECT_EQ(sink.Text(), "Greeting\r\nA: 1\r\nB: \r\n\r\n");

  Message empty_value;
  empty_value.type = "Response";
  support::StringSink sink2;
  ASSERT_TRUE(empty_value.Write(sink2));
  EXPECT_EQ(sink2.Text(), "Response: \r\n\r\n");
}

TEST(MessageWrite, StopsAtFirstFailedWriteAndReturnsItsError) {
  Message m;
  m.type = "Action";
  m.value = "login";
  m.params.emplace();
  m.params->Set("Username", "u");
  m.params->Set("Secret", "s");
  for (int fail_at = 0; fail_at <= 3; ++fail_at) {
    support::StringSink sink(fail_at);
    auto s = m.Write(sink);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "sink full");
    EXPECT_EQ(sink.Writes(), fail_at);
  }
}

TEST(MessageWrite, ParsedMessageWritesCanonicalKeysAndReadsBackTheSame) {
  Outcome got =
      ParseAll("Greeting\r\nevent: newchannel\r\nCallerIDNum: 100\r\nuniqueid: 1.5\r\n\r\n");
  ASSERT_EQ(got.messages.size(), 1u);
  support::StringSink sink;
  ASSERT_TRUE(got.messages[0]->Write(sink));
  EXPECT_EQ(sink.Text(),
            "Greeting\r\nEvent: Newchannel\r\nCalleridnum: 100\r\nUniqueid: 1.5\r\n\r\n");
  Outcome again = ParseAll(sink.Text());
  ASSERT_EQ(again.messages.size(), 1u);
  ExpectMessage(*again.messages[0],
                {"Greeting", "Event", "Newchannel", {{"Calleridnum", "100"}, {"Uniqueid", "1.5"}}});
}

}  // namespace
}  // namespace ami
