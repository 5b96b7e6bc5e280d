#include "calls/conversations.hpp"

#include <algorithm>
#include <utility>

namespace calls {
namespace {

// Bridges deeper than this many links between two parties are not followed (and a loop, which
// the exchange never reports, ends there).
constexpr int kMaxLinks = 8;

}  // namespace

Conversations::Conversations(EventTime& time) : time_(time) {}

Conversations::~Conversations() = default;

void Conversations::Mark(Channel* ch) {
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

bool Conversations::Walk(const Channel& from, std::vector<const Channel*>& outward) {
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

bool Conversations::PathThrough(const Channel& ch, Path& path) {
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

void Conversations::Attach(ConversationId id, const Path& path) {
  for (const Channel* ch : path.chain) const_cast<Channel*>(ch)->conversation = id;
}

void Conversations::Detach(Conversation& conv) {
  for (Channel* ch : conv.path) {
    if (ch->conversation == conv.id) ch->conversation = 0;
  }
  conv.path.clear();
}

void Conversations::Update(Conversation& conv, const Path& path) {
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
  ++changes_;
  for (const Channel* ch : chain) conv.path.push_back(const_cast<Channel*>(ch));
  conv.ends[0] = front.order;
  conv.ends[1] = back.order;
  Attach(conv.id, path);
}

void Conversations::Start(const Path& path) {
  std::unique_ptr<Conversation> conv = spare_.Take();
  conv->id = next_id_++;
  conv->start = time_.Now();
  Update(*conv, path);
  going_on_.emplace(conv->id, std::move(conv));
}

void Conversations::Complete(const Conversation& conv, std::vector<Call>& done) {
  if (conv.caller.empty()) return;
  done.push_back(
      Call{conv.caller, conv.start.wall, base::Between(conv.start, conv.end), conv.other});
}

void Conversations::Settle(End end, std::vector<Call>& done) {
  // Most hang-ups and dials touch no conversation and no channel in a bridge: nothing to do.
  if (touched_.empty() && std::none_of(marked_.begin(), marked_.end(), [](const Channel* ch) {
        return !ch->gone && (ch->bridge || (ch->partner && ch->partner->bridge));
      })) {
    marked_.clear();
    return;
  }
  std::vector<ConversationId>& kept = kept_;
  kept.clear();
  Path& path = path_;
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
      ConversationId continued = 0;
      for (const Channel* c : path.chain) {
        if (!c->conversation || (continued != 0 && c->conversation >= continued)) continue;
        auto it = going_on_.find(c->conversation);
        if (it != going_on_.end() && !it->second->replaced) continued = c->conversation;
      }
      if (continued) {
        Update(*going_on_.at(continued), path);
        kept.push_back(continued);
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
        going_on_.emplace(conv->id, std::move(conv));
        continue;
      }
      Start(path);
      kept.push_back(next_id_ - 1);
    }
  }
  // Conversations whose chain changed and no longer joins two parties have ended.
  for (ConversationId id : touched_) {
    if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    auto it = going_on_.find(id);
    if (it == going_on_.end()) continue;
    std::unique_ptr<Conversation> conv = std::move(it->second);
    going_on_.erase(it);
    Detach(*conv);
    ++changes_;
    conv->end = time_.Now();
    if (end == End::kDeferred) {
      ending_.push_back(std::move(conv));
      continue;
    }
    if (end == End::kLost) {
      ++lost_;
    } else {
      Complete(*conv, done);
    }
    spare_.Keep(std::move(conv));
  }
  marked_.clear();
  touched_.clear();
}

std::vector<LiveCall> Conversations::Live() const {
  // In the order they started (by id: the map's own order is none), so equal sets read alike.
  std::vector<const Conversation*> ordered;
  ordered.reserve(going_on_.size());
  for (const auto& [id, conv] : going_on_) ordered.push_back(conv.get());
  std::sort(ordered.begin(), ordered.end(),
            [](const Conversation* a, const Conversation* b) { return a->id < b->id; });
  std::vector<LiveCall> live;
  live.reserve(ordered.size());
  for (const Conversation* conv : ordered) {
    if (conv->caller.empty() || conv->path.size() < 2) continue;
    LiveCall& call = live.emplace_back();
    call.start = conv->start.wall;
    call.caller = conv->caller;
    call.other = conv->other;
    for (std::size_t k = 0; k < conv->path.size(); ++k) {
      const Channel& ch = *conv->path[k];
      std::string bridge = k % 2 == 0 && ch.bridge ? ch.bridge->id : std::string();
      call.path.push_back(
          {ch.id, ch.number, ch.device, ch.local, ch.numbered_device, std::move(bridge)});
    }
  }
  return live;
}

void Conversations::Rename(const Channel& ch, const std::string& caller, const std::string& other) {
  auto it = going_on_.find(ch.conversation);
  if (it == going_on_.end()) return;
  if (!caller.empty()) it->second->caller = caller;
  if (!other.empty()) it->second->other = other;
}

void Conversations::Replace(ConversationId id) {
  if (id == 0) return;
  if (auto it = going_on_.find(id); it != going_on_.end()) it->second->replaced = true;
}

void Conversations::CompleteAwaiting(std::vector<Call>& done) {
  for (std::unique_ptr<Conversation>& conv : awaiting_) {
    Complete(*conv, done);
    spare_.Keep(std::move(conv));
  }
  awaiting_.clear();
}

void Conversations::Finish(std::vector<Call>& done) {
  for (std::unique_ptr<Conversation>& conv : ending_) {
    Complete(*conv, done);
    spare_.Keep(std::move(conv));
  }
  ending_.clear();
}

}  // namespace calls
