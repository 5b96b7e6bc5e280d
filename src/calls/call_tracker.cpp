#include "calls/call_tracker.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace calls {

using ami::Message;
using ami::MessagePtr;

namespace {

// Event names as the parser gives them (canonical form).
constexpr char kNewchannel[] = "Newchannel";
constexpr char kNewstate[] = "Newstate";
constexpr char kNewcallerid[] = "Newcallerid";
constexpr char kLink[] = "Link";
constexpr char kUnlink[] = "Unlink";
constexpr char kBridge[] = "Bridge";
constexpr char kBridgeEnter[] = "Bridgeenter";
constexpr char kBridgeLeave[] = "Bridgeleave";
constexpr char kDial[] = "Dial";
constexpr char kDialBegin[] = "Dialbegin";
constexpr char kDialEnd[] = "Dialend";
constexpr char kHangup[] = "Hangup";
constexpr char kConfbridgeJoin[] = "Confbridgejoin";
constexpr char kConfbridgeLeave[] = "Confbridgeleave";
constexpr char kStatus[] = "Status";
constexpr char kStatusComplete[] = "Statuscomplete";
constexpr char kRename[] = "Rename";
constexpr char kUnparkedCall[] = "Unparkedcall";
constexpr char kJoin[] = "Join";

// Bridges deeper than this many links between two parties are not followed (and a loop, which
// the exchange never reports, ends there).
constexpr int kMaxLinks = 8;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// True when `state`, in lower case, is "up".
bool IsUp(std::string_view state) {
  return state.size() == 2 && Lower(state[0]) == 'u' && Lower(state[1]) == 'p';
}

// A number that names somebody: neither empty nor the exchange's "<unknown>" (any case).
// Every channel starts "<unknown>", so this is asked often: the eight bytes after the '<' are
// compared as one word, the letters' case bit (0x20) set on the number's side, which makes
// 'U' and 'u' alike and no other two bytes.
bool Known(std::string_view number) {
  if (number.size() != 9) return !number.empty();
  using Word = std::array<char, 8>;
  constexpr auto kTail = std::bit_cast<std::uint64_t>(Word{'u', 'n', 'k', 'n', 'o', 'w', 'n', '>'});
  constexpr auto kCaseBits =
      std::bit_cast<std::uint64_t>(Word{0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0});
  std::uint64_t tail;
  std::memcpy(&tail, number.data() + 1, sizeof tail);
  return number[0] != '<' || (tail | kCaseBits) != kTail;
}

// For "Local/201@group-0001;2" (",2" on 1.4): the name without its half suffix, and the half
// (1 or 2); 0 for any other channel.
int LocalHalf(std::string_view name, std::string_view& base) {
  if (!name.starts_with("Local/") || name.size() < 9) return 0;
  const char sep = name[name.size() - 2];
  const char half = name.back();
  if ((sep != ';' && sep != ',') || (half != '1' && half != '2')) return 0;
  base = name.substr(0, name.size() - 2);
  return half - '0';
}

// The device a channel's name gives: "SIP/201-0000003c" -> "201"; empty when there is none.
std::string_view DeviceOf(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view rest = name.substr(slash + 1);
  const std::size_t dash = rest.rfind('-');
  if (dash != std::string_view::npos) rest = rest.substr(0, dash);
  return rest;
}

// True when a channel's name gives its phone's number: the device of a VoIP channel
// ("SIP/201-0000003c", "IAX2/201-1234", named after the peer, which offices name after its
// extension) that is a number (digits, perhaps after a '+'). A DAHDI or Zap channel is named
// after its port ("DAHDI/1-1"), which is no number to call.
bool NumberedDevice(std::string_view name) {
  const std::string_view tech = name.substr(0, name.find('/'));
  if (tech != "SIP" && tech != "IAX2" && tech != "PJSIP" && tech != "SCCP") return false;
  std::string_view digits = DeviceOf(name);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  return !digits.empty() &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The followed events.
enum class CallTracker::Event : std::uint8_t {
  kOther,
  kNewchannel,
  kNewcallerid,
  kNewstate,
  kLink,
  kUnlink,
  kBridge,
  kBridgeEnter,
  kBridgeLeave,
  kDial,
  kDialBegin,
  kDialEnd,
  kHangup,
  kConfbridgeJoin,
  kConfbridgeLeave,
  kStatus,
  kStatusComplete,
  kRename,
  kUnparkedCall,
  kJoin,
};

namespace {

// True when `name`, whose length the caller has matched with that of `followed`, is
// `followed`. The length is a constant, so this is a word comparison or two, not a call.
template <std::size_t N>
bool Is(std::string_view name, const char (&followed)[N]) {
  return std::memcmp(name.data(), followed, N - 1) == 0;
}

}  // namespace

// Most events an exchange sends are none of these: a look at the length spares them (and the
// followed ones) comparisons with every name. Inline (and forced so) in Handle, its one
// caller, which runs it for every event.
[[gnu::always_inline]] inline CallTracker::Event CallTracker::Classify(std::string_view name) {
  auto is = [name](const auto& followed) { return Is(name, followed); };
  switch (name.size()) {
    case 4:
      return is(kLink)   ? Event::kLink
             : is(kDial) ? Event::kDial
             : is(kJoin) ? Event::kJoin
                         : Event::kOther;
    case 6:
      return is(kHangup)   ? Event::kHangup
             : is(kUnlink) ? Event::kUnlink
             : is(kBridge) ? Event::kBridge
             : is(kStatus) ? Event::kStatus
             : is(kRename) ? Event::kRename
                           : Event::kOther;
    case 7:
      return is(kDialEnd) ? Event::kDialEnd : Event::kOther;
    case 8:
      return is(kNewstate) ? Event::kNewstate : Event::kOther;
    case 9:
      return is(kDialBegin) ? Event::kDialBegin : Event::kOther;
    case 10:
      return is(kNewchannel) ? Event::kNewchannel : Event::kOther;
    case 11:
      return is(kNewcallerid)   ? Event::kNewcallerid
             : is(kBridgeEnter) ? Event::kBridgeEnter
             : is(kBridgeLeave) ? Event::kBridgeLeave
                                : Event::kOther;
    case 12:
      return is(kUnparkedCall) ? Event::kUnparkedCall : Event::kOther;
    case 14:
      return is(kConfbridgeJoin)   ? Event::kConfbridgeJoin
             : is(kStatusComplete) ? Event::kStatusComplete
                                   : Event::kOther;
    case 15:
      return is(kConfbridgeLeave) ? Event::kConfbridgeLeave : Event::kOther;
    default:
      return Event::kOther;
  }
}

// What a channel record holds besides its strings: made new with one assignment when a record
// is reused (see SpareRecords), while the strings are emptied and keep their room.
struct CallTracker::ChannelFacts {
  std::size_t hash = 0;  // TextHash of the id
  // A Local half that waits for its other half in the map (see PairByName), and its key there.
  WaitingHalves* waiting = nullptr;
  const std::string* waiting_name = nullptr;
  std::uint64_t dialled_by = 0;  // the order of the channel that dialled it; 0: none
  std::uint64_t order = 0;       // creation order, from 1
  Channel* partner = nullptr;    // the other half of a Local channel, once known
  Bridge* bridge = nullptr;
  ConversationId conversation = 0;  // the conversation whose path holds it
  int dialling = 0;                 // its dials still ringing
  std::uint64_t settled = 0;        // the last Settle that walked through it
  std::uint64_t listed = 0;         // the last listing that named it
  bool gone = false;                // hung up; forgotten once the event has been handled
  bool local = false;
  bool partner_gone = false;  // its other half has hung up
  bool being_dialled = false;
  bool ever_bridged = false;
  bool dialled_out = false;  // it has dialled somebody
  // The party it stands for answered a dial: on 1.4 the exchange then shows the number dialled
  // for it (a group's, a feature code's), not its own.
  bool callee = false;
  bool made_with_number = false;  // its "Newchannel" gave its number
  bool numbered_device = false;   // its device is a phone's number (see NumberedDevice)
  // It took another channel's place in a bridge by a transfer: the caller of what it forms.
  bool transferred = false;
  bool queued = false;   // answered by the exchange to wait in a queue
  bool in_room = false;  // in a conference room (see ConferenceRooms), under `room`
  // The plain shape: answered by "Newstate", completed by an "Unlink" naming it first.
  bool answered = false;
  base::WallTime answered_at{};
  // A conference participant: since when.
  bool participant = false;
  base::WallTime joined{};
};

struct CallTracker::Channel : ChannelFacts {
  std::string id;               // its unique id
  std::string device;           // the device its name gives, for a channel that is no Local half
  std::string number;           // latest known caller number; empty when unknown
  std::string link_number;      // what a link event called it: the last resort
  std::string answered_number;  // the plain shape's caller, as of its answer
  std::string conference;       // a conference participant: the number it dialled
  std::string room;  // before 12: the extension and context it called, as "exten@context"

  // Makes a forgotten record a new channel's. Every string above is emptied here.
  void Renew() {
    static_cast<ChannelFacts&>(*this) = ChannelFacts{};
    for (std::string* text :
         {&id, &device, &number, &link_number, &answered_number, &conference, &room}) {
      text->clear();
    }
  }
};

struct CallTracker::Bridge {
  std::string id;                 // its id: the exchange's, or "link " and a channel's
  std::size_t hash = 0;           // TextHash of the id
  std::vector<Channel*> members;  // two, as a rule; a few in a conference
  bool pairs = true;              // two members make a conversation (a basic bridge or a link)

  // Makes a forgotten record a new bridge's; the strings and the list keep their room.
  void Renew() {
    id.clear();
    hash = 0;
    members.clear();
    pairs = true;
  }
};

struct CallTracker::Conversation {
  ConversationId id = 0;
  // The channels it runs through, one end to the other, while it goes on (they point back at
  // it); empty once it has ended.
  std::vector<Channel*> path;
  std::uint64_t ends[2] = {0, 0};  // the creation orders of its two end channels
  std::string caller, other;
  base::WallTime start{};
  base::WallTime end{};  // once it has ended
  // A transfer put another party in the place of one of its ends: it ends with this event,
  // even where its chain stays whole.
  bool replaced = false;

  // Makes a finished record a new conversation's; its strings and path keep their room.
  void Renew() {
    id = 0;
    replaced = false;
    path.clear();
    ends[0] = ends[1] = 0;
    caller.clear();
    other.clear();
    start = end = {};
  }
};

// A chain of two-party bridges joined by Local channels: chain[2k] and chain[2k+1] share a
// bridge; chain[2k+1] and chain[2k+2] are the halves of one Local channel.
struct CallTracker::Path {
  std::vector<const Channel*> chain;
  bool complete = false;  // both ends are parties
};

CallTracker::CallTracker(base::WallClock clock)
    : clock_(clock ? std::move(clock) : base::SystemClock()),
      channels_(std::make_unique<RecordTable<Channel>>()),
      bridges_(std::make_unique<RecordTable<Bridge>>()),
      path_(std::make_unique<Path>()) {}

std::size_t CallTracker::Channels() const { return channels_->size(); }

CallTracker::~CallTracker() = default;

std::size_t CallTracker::CallsInProgress() const {
  // Before any link, the answered channels of the plain shape include those in rooms.
  return conversations_.size() + ending_.size() + awaiting_.size() + participants_ +
         (saw_bridges_ ? rooms_.Meeting() : answered_plain_);
}

CallTracker::Channel* CallTracker::Find(std::string_view id) {
  if (id.empty()) return nullptr;
  Channel* ch = channels_->Find(id);
  return ch && !ch->gone ? ch : nullptr;
}

CallTracker::Channel* CallTracker::Touch(const Message& msg, std::string_view id_key,
                                         std::string_view name_key) {
  return TouchId(msg.Param(id_key), msg, name_key);
}

CallTracker::Channel* CallTracker::TouchId(std::string_view id, const Message& msg,
                                           std::string_view name_key) {
  if (id.empty()) return nullptr;
  // Most events name a channel already known, so it is looked for before a key is made.
  if (Channel* found = channels_->Find(id)) return found;
  return Create(id, msg.Param(name_key));
}

CallTracker::Channel* CallTracker::Named(std::string_view id, std::string_view name) {
  if (id.empty()) return nullptr;
  if (Channel* found = channels_->Find(id)) return found;
  return Create(id, name);
}

CallTracker::Channel* CallTracker::Create(std::string_view id, std::string_view name) {
  auto [found, added] = channels_->Add(id);
  Channel& ch = *found;
  if (!added) return &ch;
  ch.order = next_order_++;
  std::string_view base;
  if (const int half = LocalHalf(name, base)) {
    ch.local = true;
    PairByName(ch, half, base);
  } else {
    ch.device = std::string(DeviceOf(name));
    ch.numbered_device = NumberedDevice(name);
  }
  return &ch;
}

void CallTracker::PairByName(Channel& ch, int half, std::string_view base) {
  auto pair = [&ch](Channel& other) {
    ch.partner = &other;
    other.partner = &ch;
  };
  // The half made just before, as a rule.
  if (last_half_.ch && last_half_.half == 3 - half && last_half_.base == base) {
    pair(*last_half_.ch);
    last_half_.ch = nullptr;
    return;
  }
  // One made earlier that still waits.
  if (!waiting_halves_.empty()) {
    if (auto entry = waiting_halves_.find(base); entry != waiting_halves_.end()) {
      if (Channel* other = entry->second[2 - half]) {
        StopWaiting(*other);
        pair(*other);
        return;
      }
    }
  }
  // None yet: this half waits as the last one made, and the one before it in the map.
  if (Channel* before = last_half_.ch) {
    auto entry = waiting_halves_.try_emplace(last_half_.base).first;
    WaitingHalves& halves = entry->second;
    Channel*& slot = halves[last_half_.half - 1];
    if (slot) slot->waiting = nullptr;  // a half of the same name: it can no longer pair
    slot = before;
    before->waiting = &halves;
    before->waiting_name = &entry->first;
  }
  last_half_.ch = &ch;
  last_half_.half = half;
  last_half_.base.assign(base);
}

void CallTracker::StopWaiting(Channel& ch) {
  if (last_half_.ch == &ch) last_half_.ch = nullptr;
  if (!ch.waiting) return;
  WaitingHalves& halves = *ch.waiting;
  for (Channel*& half : halves) {
    if (half == &ch) half = nullptr;
  }
  if (!halves[0] && !halves[1]) waiting_halves_.erase(waiting_halves_.find(*ch.waiting_name));
  ch.waiting = nullptr;
}

void CallTracker::SetNumber(Channel& ch, std::string_view number) {
  if (Known(number) && ch.number != number) ch.number = std::string(number);
}

void CallTracker::Unhook(Channel& ch) {
  Leave(ch);
  if (ch.partner) {
    ch.partner->partner = nullptr;
    ch.partner->partner_gone = true;
    ch.partner = nullptr;
  }
  StopWaiting(ch);
  LeaveRoom(ch);
  if (ch.answered) --answered_plain_;
  ch.answered = false;
  ch.gone = true;
}

void CallTracker::Handle(const Message& msg, std::vector<Call>& done) {
  Event event = Classify(msg.value);
  // From 12 on every bridge, dial and listing event carries the channel's number, and only
  // the plain shape (which 12 and later never send) is answered by "Newstate": the many
  // caller id updates and state changes of a call need not be read. A masquerade there keeps
  // a party's unique id with it, so renames tell nothing either.
  if (bridge_events_ &&
      (event == Event::kNewcallerid || event == Event::kNewstate || event == Event::kRename)) {
    event = Event::kOther;
  }
  // Two thirds of an exchange's events are followed by nobody here: unless an unlink waits for
  // the next event, they cost this look at their name and nothing more.
  if (event == Event::kOther && ending_.empty()) return;
  HandleFollowed(event, msg, done);
}

void CallTracker::HandleFollowed(Event event, const Message& msg, std::vector<Call>& done) {
  // Conversations the previous event ended by an unlink: this event may continue them.
  awaiting_.swap(ending_);

  if (event == Event::kBridge) {
    // 1.6 to 11: "Bridge" with the fields of "Link" and "Unlink".
    const std::string_view state = msg.Param("Bridgestate");
    event = state == kLink ? Event::kLink : state == kUnlink ? Event::kUnlink : Event::kOther;
  }
  bool deferred_end = false;
  bool structural = true;
  switch (event) {
    case Event::kOther:
    case Event::kBridge:  // made a link or an unlink above
      structural = false;
      break;
    case Event::kNewcallerid:
    case Event::kNewchannel: {
      // Fields a search may not find cost a whole pass: 1.4's "Callerid" is read only when
      // "Calleridnum" is missing.
      const auto [id, number, name] =
          msg.ParamsAt({"Uniqueid", "Calleridnum", "Channel"},
                       event == Event::kNewchannel ? at_.newchannel : at_.newcallerid);
      Channel* ch = nullptr;
      if (event == Event::kNewchannel && !id.empty()) {
        ch = Create(id, name);  // new, as a rule: one search, not two
      } else {
        ch = Named(id, name);
      }
      if (ch) {
        const std::string_view shown = number.empty() ? msg.Param("Callerid") : number;
        SetNumber(*ch, shown);
        if (event == Event::kNewchannel) {
          if (Known(shown)) ch->made_with_number = true;
          // Before 12 a conference may show only its callers' channels: the extension called
          // names the room (1.4 sends none). From 12 on ("Linkedid" in every channel event,
          // before its first bridge says so) conferences tell who joins them.
          if (!bridge_events_) {
            const auto [exten, context, linked] = msg.Params<3>({"Exten", "Context", "Linkedid"});
            if (!exten.empty() && linked.empty()) {
              ch->room.assign(exten);
              ch->room += '@';
              ch->room += context;
            }
          }
        }
      }
      structural = false;
      break;
    }
    case Event::kNewstate:  // before 12 only (see Handle): the plain shape's answer
      OnNewstate(msg);
      structural = false;
      break;
    case Event::kLink:
      OnLink(msg);
      break;
    case Event::kUnlink:
      OnUnlink(msg, done);
      deferred_end = true;
      break;
    case Event::kBridgeEnter:
      bridge_events_ = true;
      OnBridgeEnter(msg);
      break;
    case Event::kBridgeLeave:
      if (Channel* ch = Find(msg.ParamsAt({"Uniqueid"}, at_.bridge_leave)[0])) {
        EndParticipant(*ch, done);
        if (ch->bridge) {
          Mark(ch);
          Leave(*ch);
        }
      }
      break;
    case Event::kDialBegin: {
      // Both channels are known from their "Newchannel", as a rule: a name is read (a field
      // more, a cache miss more) only for a channel that is not.
      const auto [dest_id, dialler_id] = msg.ParamsAt({"Destuniqueid", "Uniqueid"}, at_.dial_begin);
      Channel* dest = TouchId(dest_id, msg, "Destchannel");
      Channel* dialler = TouchId(dialler_id, msg, "Channel");
      // Ringing more makes no chain whole and breaks none: nothing to settle.
      if (dest && dialler) OnDialBegin(*dialler, *dest);
      structural = false;
      break;
    }
    case Event::kDialEnd:
      OnDialEnd(msg);
      break;
    case Event::kDial:
      OnDial(msg);
      break;
    case Event::kHangup:
      OnHangup(msg.ParamsAt({"Uniqueid"}, at_.hangup)[0], done);
      break;
    case Event::kConfbridgeJoin:
      OnConferenceJoin(msg);
      structural = false;
      break;
    case Event::kStatus:
      // A channel still up after the connection was lost (the listing asked for by Resume).
      if (listing_) {
        const auto [id, number] = msg.Params<2>({"Uniqueid", "Calleridnum"});
        if (Channel* ch = TouchId(id, msg, "Channel")) {
          SetNumber(*ch, number);
          ch->listed = listings_;
        }
      }
      structural = false;
      break;
    case Event::kStatusComplete:
      structural = false;
      if (listing_) {
        EndListing();
        Settle(End::kLost, done);
      }
      break;
    case Event::kConfbridgeLeave:
      if (Channel* ch = Find(msg.Param("Uniqueid"))) EndParticipant(*ch, done);
      structural = false;
      break;
    case Event::kRename:  // before 12 only (see Handle)
      OnRename(msg);
      break;
    case Event::kUnparkedCall:
      OnUnparkedCall(msg);
      structural = false;
      break;
    case Event::kJoin:  // a queue's caller, answered to wait: no conference
      if (Channel* ch = Find(msg.Param("Uniqueid"))) {
        ch->queued = true;
        LeaveRoom(*ch);
      }
      structural = false;
      break;
  }
  if (structural) Settle(deferred_end ? End::kDeferred : End::kNow, done);
  for (Channel* ch : gone_) channels_->Remove(ch);
  gone_.clear();

  // Whatever this event did not continue is complete, as of its unlink.
  for (std::unique_ptr<Conversation>& conv : awaiting_) {
    Complete(*conv, conv->end, done);
    Forget(std::move(conv));
  }
  awaiting_.clear();
}

void CallTracker::Resume() {
  listing_ = true;
  ++listings_;
  listed_before_ = next_order_;
}

void CallTracker::EndListing() {
  listing_ = false;
  // What the listing did not name hung up while nobody was listening: its calls cannot be
  // timed, so they are counted, not recorded.
  channels_->ForEach([this](Channel& ch) {
    if (ch.gone || ch.order >= listed_before_ || ch.listed == listings_) return;
    if (ch.participant) {
      ch.participant = false;
      --participants_;
      ++lost_;
    }
    if (LeaveRoom(ch)) ++lost_;
    Mark(&ch);
    Unhook(ch);
    gone_.push_back(&ch);
  });
}

void CallTracker::Finish(std::vector<Call>& done) {
  for (std::unique_ptr<Conversation>& conv : ending_) {
    Complete(*conv, conv->end, done);
    Forget(std::move(conv));
  }
  ending_.clear();
}

void CallTracker::OnNewstate(const Message& msg) {
  const auto [state, id] = msg.Params<2>({"Channelstate", "Uniqueid"});
  if (state != "6" && !IsUp(msg.Param("State"))) return;
  Channel* found = Find(id);
  if (!found || found->number.empty()) return;
  Channel& ch = *found;
  // A repeated answer restarts the call of the plain shape.
  if (!ch.answered) ++answered_plain_;
  ch.answered = true;
  ch.answered_number = ch.number;
  ch.answered_at = clock_();
  EnterRoom(ch);
}

void CallTracker::OnLink(const Message& msg) {
  Channel* a = Touch(msg, "Uniqueid1", "Channel1");
  Channel* b = Touch(msg, "Uniqueid2", "Channel2");
  if (!a || !b || a == b) return;
  if (Known(msg.Param("Callerid1"))) a->link_number = std::string(msg.Param("Callerid1"));
  if (Known(msg.Param("Callerid2"))) b->link_number = std::string(msg.Param("Callerid2"));
  if (!unparked_.empty()) {
    // The link of a parked call with whoever took it back names both as "UnParkedCall" did.
    const auto [name1, name2] = msg.Params<2>({"Channel1", "Channel2"});
    for (auto it = unparked_.begin(); it != unparked_.end(); ++it) {
      const bool forward = it->parkee == name1 && it->retriever == name2;
      if (!forward && !(it->parkee == name2 && it->retriever == name1)) continue;
      if (forward) {
        Retrieved(*a, *b);
      } else {
        Retrieved(*b, *a);
      }
      unparked_.erase(it);
      break;
    }
  }
  if (a->bridge && a->bridge == b->bridge) return;
  Mark(a);
  Mark(b);
  const std::string bridge_id = "link " + std::string(a->id);
  Enter(*a, bridge_id, true);
  Enter(*b, bridge_id, true);
}

void CallTracker::OnUnlink(const Message& msg, std::vector<Call>& done) {
  Channel* a = Find(msg.Param("Uniqueid1"));
  if (a && a->answered && !a->ever_bridged) {
    // The plain shape: the first channel's answer to this unlink.
    const base::WallTime now = clock_();
    Call call{a->answered_number, a->answered_at, now - a->answered_at,
              std::string(msg.Param("Callerid2"))};
    a->answered = false;
    --answered_plain_;
    done.push_back(std::move(call));
    return;
  }
  Channel* b = Find(msg.Param("Uniqueid2"));
  if (!a || !b || !a->bridge || a->bridge != b->bridge) return;
  Mark(a);
  Mark(b);
  Leave(*a);
  Leave(*b);
}

void CallTracker::OnBridgeEnter(const Message& msg) {
  const auto [id, bridge_id, number, type] =
      msg.ParamsAt({"Uniqueid", "Bridgeuniqueid", "Calleridnum", "Bridgetype"}, at_.bridge_enter);
  Channel* ch = TouchId(id, msg, "Channel");
  if (!ch || bridge_id.empty()) return;
  SetNumber(*ch, number);
  Mark(ch);
  if (Bridge* bridge = bridges_->Find(bridge_id)) {
    for (Channel* member : bridge->members) Mark(member);
  }
  Enter(*ch, bridge_id, type.empty() || type == "basic");
}

void CallTracker::OnDial(const Message& msg) {
  const std::string_view subevent = msg.Param("Subevent");
  if (subevent.empty()) {
    // 1.4: one event per dial, at its start, and none at its end.
    Channel* dest = Touch(msg, "Destuniqueid", "Destination");
    Channel* source = Touch(msg, "Srcuniqueid", "Source");
    if (dest && source && dest != source) {
      dest->dialled_by = source->order;
      dest->callee = true;
      source->dialled_out = true;
      LeaveRoom(*dest);
      LeaveRoom(*source);
    }
    return;
  }
  Channel* dialler = Touch(msg, "Uniqueid", "Channel");
  if (!dialler) return;
  if (subevent == "Begin") {
    Channel* dest = Touch(msg, "Destuniqueid", "Destination");
    if (dest) OnDialBegin(*dialler, *dest);
  } else if (subevent == "End") {
    Mark(dialler);
    if (dialler->dialling > 0) --dialler->dialling;
  }
}

void CallTracker::OnDialBegin(Channel& dialler, Channel& dest) {
  // An origination has no dialling channel: its first leg is nobody's call.
  if (&dest == &dialler) return;
  dest.dialled_by = dialler.order;
  dest.being_dialled = true;
  dest.callee = true;
  ++dialler.dialling;
  dialler.dialled_out = true;
  LeaveRoom(dest);
  LeaveRoom(dialler);
}

void CallTracker::OnDialEnd(const Message& msg) {
  const auto [dest_id, dialler_id] = msg.ParamsAt({"Destuniqueid", "Uniqueid"}, at_.dial_end);
  Channel* dest = Find(dest_id);
  Channel* dialler = Find(dialler_id);
  if (dialler) {
    Mark(dialler);
    if (dialler->dialling > 0) --dialler->dialling;
  }
  if (!dest) return;
  Mark(dest);
  dest->being_dialled = false;
  // A pickup answers with another channel than the one dialled; any other end names the
  // channel its "DialBegin" named, whose dialler this is already.
  if (dialler && dialler != dest) {
    dest->dialled_by = dialler->order;
    dest->callee = true;
  }
}

void CallTracker::OnHangup(std::string_view id, std::vector<Call>& done) {
  Channel* found = Find(id);
  if (!found) return;
  Channel& ch = *found;
  EndParticipant(ch, done);
  if (LeaveRoom(ch)) {
    // A conference participant seen only as a caller the exchange answered.
    std::string number = CallerNumber(ch);
    if (!number.empty()) {
      const base::WallTime now = clock_();
      done.push_back(Call{std::move(number), ch.answered_at, now - ch.answered_at,
                          ch.room.substr(0, ch.room.find('@'))});
    }
  }
  Mark(&ch);
  Unhook(ch);
  gone_.push_back(&ch);
}

void CallTracker::OnConferenceJoin(const Message& msg) {
  Channel* ch = Touch(msg, "Uniqueid", "Channel");
  if (!ch || ch->participant) return;
  LeaveRoom(*ch);
  SetNumber(*ch, msg.Param("Calleridnum"));
  ch->participant = true;
  ch->conference = std::string(msg.Param("Exten"));
  ch->joined = clock_();
  ++participants_;
}

void CallTracker::EndParticipant(Channel& ch, std::vector<Call>& done) {
  if (!ch.participant) return;
  ch.participant = false;
  --participants_;
  std::string number = CallerNumber(ch);
  if (number.empty()) return;
  const base::WallTime now = clock_();
  done.push_back(Call{std::move(number), ch.joined, now - ch.joined, std::move(ch.conference)});
}

void CallTracker::EnterRoom(Channel& ch) {
  // Only a caller the exchange answered itself: nobody dialled it, it dialled nobody, it was
  // never bridged, and it is neither a conference participant that says so nor waiting in a
  // queue. A Local half is the exchange's own helper, never a caller in a room.
  if (ch.in_room || ch.room.empty() || ch.local || ch.dialled_by != 0 || ch.dialled_out ||
      ch.ever_bridged || ch.participant || ch.queued) {
    return;
  }
  ch.in_room = true;
  rooms_.Enter(ch.room, ch.order);
}

bool CallTracker::LeaveRoom(Channel& ch) {
  if (!ch.in_room) return false;
  ch.in_room = false;
  return rooms_.Leave(ch.room, ch.order);
}

void CallTracker::OnRename(const Message& msg) {
  const auto [id, name] = msg.Params<2>({"Uniqueid", "Newname"});
  Channel* ch = Find(id);
  if (!ch) return;
  // A masquerade renames the clone "<name><MASQ>", gives its name to the channel that takes
  // its party (the original), then renames the clone "<original's name><ZOMBIE>" and hangs it
  // up. On 1.4 these renames (and a "Newcallerid") are all that shows of it.
  if (name.ends_with("<ZOMBIE>")) {
    // What is left of a channel whose party went elsewhere: it stands for nobody, and the
    // conversation it held has ended, whether or not an unlink follows.
    masq_name_.clear();
    Mark(ch);
    Unhook(*ch);
    gone_.push_back(ch);
    return;
  }
  if (constexpr std::string_view kMasq = "<MASQ>"; name.ends_with(kMasq)) {
    masq_clone_.assign(ch->id);
    masq_name_.assign(name.substr(0, name.size() - kMasq.size()));
    return;
  }
  if (masq_name_.empty() || name != masq_name_) return;  // a rename of its own: same party
  masq_name_.clear();
  Channel* clone = Find(masq_clone_);
  if (clone && clone != ch) TakePlace(*ch, *clone, name);
}

void CallTracker::TakePlace(Channel& ch, Channel& clone, std::string_view name) {
  Mark(&ch);
  Mark(&clone);
  LeaveRoom(ch);
  // A party in a bridge that another party replaces is a transfer: the conversation it held
  // ends now and the one the transfer forms starts, with the transferred party as its caller
  // whoever dialled whom before. A Local half or a channel not bridged (a parked call's or a
  // transfer's new channel, a ringing channel picked up) only gains the party it now carries:
  // a conversation through it goes on, and so do its dials.
  if (ch.bridge && !ch.local) {
    if (ch.conversation) {
      if (auto it = conversations_.find(ch.conversation); it != conversations_.end()) {
        it->second->replaced = true;
      }
    }
    ch.transferred = true;
    ch.dialled_by = 0;
  }
  // Its place among Local halves is the clone's now.
  if (ch.partner) {
    Mark(ch.partner);
    ch.partner->partner = nullptr;
    ch.partner->partner_gone = true;
    ch.partner = nullptr;
  }
  StopWaiting(ch);
  ch.local = clone.local;
  ch.partner_gone = clone.partner_gone;
  if (clone.partner) {
    ch.partner = clone.partner;
    ch.partner->partner = &ch;
    clone.partner = nullptr;
  }
  StopWaiting(clone);
  // And the party's numbers, as the exchange swaps them.
  ch.device = ch.local ? std::string() : std::string(DeviceOf(name));
  ch.numbered_device = !ch.local && NumberedDevice(name);
  ch.number = clone.number;
  ch.link_number = clone.link_number;
  ch.made_with_number = clone.made_with_number;
  ch.callee = clone.callee;
}

void CallTracker::OnUnparkedCall(const Message& msg) {
  // 12 and later name both channels.
  const auto [parkee_id, retriever_id] = msg.Params<2>({"Parkeeuniqueid", "Retrieveruniqueid"});
  if (!parkee_id.empty()) {
    Channel* parkee = Find(parkee_id);
    Channel* retriever = Find(retriever_id);
    if (parkee && retriever && parkee != retriever) Retrieved(*parkee, *retriever);
    return;
  }
  // Before 12, names only (1.4 sends no unique id): the link joining the two follows.
  const auto [parkee, retriever] = msg.Params<2>({"Channel", "From"});
  if (parkee.empty() || retriever.empty()) return;
  if (unparked_.size() == kMaxUnparked) unparked_.erase(unparked_.begin());
  unparked_.push_back(Unparked{std::string(parkee), std::string(retriever)});
}

void CallTracker::Retrieved(Channel& parkee, const Channel& retriever) {
  parkee.dialled_by = retriever.order;
}

void CallTracker::Enter(Channel& ch, std::string_view bridge_id, bool pairs) {
  if (ch.bridge && ch.bridge->id == bridge_id) return;
  Leave(ch);
  LeaveRoom(ch);
  auto [bridge, added] = bridges_->Add(bridge_id);
  if (added) bridge->pairs = pairs;
  ch.bridge = bridge;
  ch.bridge->members.push_back(&ch);
  ch.ever_bridged = true;
  saw_bridges_ = true;
}

void CallTracker::Leave(Channel& ch) {
  Bridge* bridge = ch.bridge;
  if (!bridge) return;
  ch.bridge = nullptr;
  auto& members = bridge->members;
  members.erase(std::remove(members.begin(), members.end(), &ch), members.end());
  if (bridge->members.empty()) bridges_->Remove(bridge);
}

void CallTracker::Mark(Channel* ch) {
  if (!ch) return;
  marked_.push_back(ch);
  auto note = [this](const Channel* c) {
    if (c && c->conversation) touched_.push_back(c->conversation);
  };
  note(ch);
  note(ch->partner);
  if (ch->bridge) {
    // Those it leaves behind may make a pair of their own.
    for (Channel* member : ch->bridge->members) {
      note(member);
      if (member != ch) marked_.push_back(member);
    }
  }
}

bool CallTracker::Walk(const Channel& from, std::vector<const Channel*>& outward) const {
  // Outward from `from` through its other half, bridge after bridge.
  const Channel* cur = &from;
  for (int links = 0; links < kMaxLinks; ++links) {
    if (!cur->local) return true;
    const Channel* half = cur->partner;
    if (!half) return !cur->partner_gone;  // a half never seen (it was there before us)
    const Bridge* bridge = half->bridge;
    if (!bridge) {
      // The other half is the party itself (nobody dialled it, it dials nobody and it never
      // joined a bridge: a phone, or the handset an origination rang), or the chain goes on
      // once it has been answered and bridged with whoever dialled it.
      return !half->ever_bridged && half->dialling == 0 && !half->being_dialled &&
             half->dialled_by == 0;
    }
    if (!bridge->pairs || bridge->members.size() != 2) return false;
    const Channel* next = bridge->members[0] == half ? bridge->members[1] : bridge->members[0];
    outward.push_back(half);
    outward.push_back(next);
    cur = next;
  }
  return false;
}

bool CallTracker::PathThrough(const Channel& ch, Path& path) const {
  const Bridge* bridge = ch.bridge;
  if (!bridge || !bridge->pairs || bridge->members.size() != 2) return false;
  // The left side is walked outward, then laid down from its far end.
  std::vector<const Channel*>& chain = path.chain;
  chain.clear();
  const bool left = Walk(*bridge->members[0], chain);
  std::reverse(chain.begin(), chain.end());
  chain.push_back(bridge->members[0]);
  chain.push_back(bridge->members[1]);
  const bool right = Walk(*bridge->members[1], chain);
  path.complete = left && right;
  return true;
}

std::string CallTracker::PartyNumber(const Channel& ch) {
  if (!ch.made_with_number && ch.numbered_device) return ch.device;
  if (!ch.number.empty()) return ch.number;
  if (!ch.device.empty()) return ch.device;
  return ch.link_number;
}

std::string CallTracker::CallerNumber(const Channel& ch) {
  if (!ch.callee && !ch.link_number.empty()) return ch.link_number;
  return PartyNumber(ch);
}

void CallTracker::Attach(ConversationId id, const Path& path) {
  for (const Channel* ch : path.chain) const_cast<Channel*>(ch)->conversation = id;
}

void CallTracker::Detach(Conversation& conv) {
  for (Channel* ch : conv.path) {
    if (ch->conversation == conv.id) ch->conversation = 0;
  }
  conv.path.clear();
}

void CallTracker::Update(Conversation& conv, const Path& path) {
  const auto& chain = path.chain;
  if (std::equal(chain.begin(), chain.end(), conv.path.begin(), conv.path.end())) return;
  // Who called: the party a transfer put in its place; else a dial across one of the chain's
  // bridges tells; else the side not dialled; else the older side.
  const Channel& front = *chain.front();
  const Channel& back = *chain.back();
  int caller_side = -1;
  if (front.transferred != back.transferred) caller_side = front.transferred ? 0 : 1;
  for (std::size_t k = 0; k + 1 < chain.size() && caller_side < 0; k += 2) {
    if (chain[k + 1]->dialled_by == chain[k]->order) caller_side = 0;
    if (chain[k]->dialled_by == chain[k + 1]->order) caller_side = 1;
  }
  if (caller_side < 0 && (front.dialled_by == 0) != (back.dialled_by == 0)) {
    caller_side = front.dialled_by == 0 ? 0 : 1;
  }
  if (caller_side < 0) caller_side = front.order <= back.order ? 0 : 1;
  std::string caller = CallerNumber(caller_side == 0 ? front : back);
  std::string other = PartyNumber(caller_side == 0 ? back : front);
  if (!caller.empty()) conv.caller = std::move(caller);
  if (!other.empty()) conv.other = std::move(other);
  Detach(conv);
  for (const Channel* ch : chain) conv.path.push_back(const_cast<Channel*>(ch));
  conv.ends[0] = front.order;
  conv.ends[1] = back.order;
  Attach(conv.id, path);
}

void CallTracker::Start(const Path& path) {
  std::unique_ptr<Conversation> conv = spare_conversations_.Take();
  conv->id = next_conversation_++;
  conv->start = clock_();
  Update(*conv, path);
  conversations_.emplace(conv->id, std::move(conv));
}

void CallTracker::Complete(const Conversation& conv, base::WallTime end, std::vector<Call>& done) {
  if (conv.caller.empty()) return;
  done.push_back(Call{conv.caller, conv.start, end - conv.start, conv.other});
}

void CallTracker::Forget(std::unique_ptr<Conversation> conv) {
  spare_conversations_.Keep(std::move(conv));
}

void CallTracker::Settle(End end, std::vector<Call>& done) {
  // Most hang-ups and dials touch no conversation and no channel in a bridge: nothing to do.
  if (touched_.empty() && std::none_of(marked_.begin(), marked_.end(), [](const Channel* ch) {
        return !ch->gone && (ch->bridge || (ch->partner && ch->partner->bridge));
      })) {
    marked_.clear();
    return;
  }
  std::vector<ConversationId>& kept = kept_;
  kept.clear();
  Path& path = *path_;
  const std::uint64_t settle = ++settles_;
  for (Channel* ch : marked_) {
    if (ch->gone) continue;
    for (Channel* seed : {ch, ch->partner}) {
      // A chain is walked once, from whichever of its channels comes first.
      if (!seed || seed->settled == settle) continue;
      seed->settled = settle;
      if (!PathThrough(*seed, path)) continue;
      for (const Channel* c : path.chain) const_cast<Channel*>(c)->settled = settle;
      if (!path.complete) continue;
      // The conversation already on this chain goes on (the oldest, if two were joined),
      // unless a transfer replaced one of its parties.
      ConversationId going_on = 0;
      for (const Channel* c : path.chain) {
        if (!c->conversation || (going_on != 0 && c->conversation >= going_on)) continue;
        auto it = conversations_.find(c->conversation);
        if (it != conversations_.end() && !it->second->replaced) going_on = c->conversation;
      }
      if (going_on) {
        Update(*conversations_.at(going_on), path);
        kept.push_back(going_on);
        continue;
      }
      // One that an unlink of the previous event ended, between the same two channels.
      const std::uint64_t front = path.chain.front()->order;
      const std::uint64_t back = path.chain.back()->order;
      auto again = std::find_if(awaiting_.begin(), awaiting_.end(), [&](const auto& conv) {
        return (conv->ends[0] == front && conv->ends[1] == back) ||
               (conv->ends[0] == back && conv->ends[1] == front);
      });
      if (again != awaiting_.end()) {
        std::unique_ptr<Conversation> conv = std::move(*again);
        awaiting_.erase(again);
        Update(*conv, path);
        kept.push_back(conv->id);
        conversations_.emplace(conv->id, std::move(conv));
        continue;
      }
      Start(path);
      kept.push_back(next_conversation_ - 1);
    }
  }
  // Conversations whose chain changed and no longer joins two parties have ended.
  for (ConversationId id : touched_) {
    if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    auto it = conversations_.find(id);
    if (it == conversations_.end()) continue;
    std::unique_ptr<Conversation> conv = std::move(it->second);
    conversations_.erase(it);
    Detach(*conv);
    conv->end = clock_();
    if (end == End::kDeferred) {
      ending_.push_back(std::move(conv));
      continue;
    }
    if (end == End::kLost) {
      ++lost_;
    } else {
      Complete(*conv, conv->end, done);
    }
    Forget(std::move(conv));
  }
  marked_.clear();
  touched_.clear();
}

}  // namespace calls
