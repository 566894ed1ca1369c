#pragma once
// Internal to the battlefield statistics: the one pass over the battle reports, its text table and what it keeps.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/utf8.h"
#include "model/game_records.h"
#include "service/battlefield_stats.h"
#include "sql/db.h"

namespace service::battlefield {

// A trimmed name that stands for nobody.
inline bool IsNobody(std::string_view trimmed) {
  return trimmed.empty() || trimmed == "-" || trimmed == "无" || trimmed == "未知";
}

// Ids of texts by their bytes: an open-addressing table over one vector of the texts, each held once. A short text
// is kept in its slot as well, so that finding it reads one slot and nothing else.
class TextTable {
 public:
  static uint32_t Hash(std::string_view text) { return static_cast<uint32_t>(std::hash<std::string_view>{}(text)); }

  // The text's id (its place in the order of first sight) and whether it is new.
  std::pair<uint32_t, bool> Insert(std::string_view text) { return Insert(text, Hash(text)); }
  std::pair<uint32_t, bool> Insert(std::string_view text, uint32_t hash) {
    if ((keys_.size() + 1) * 2 > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.id == kEmpty) {
        slot = {.hash = hash, .id = static_cast<uint32_t>(keys_.size()), .len = kLong, .bytes = {}};
        if (text.size() <= sizeof(slot.bytes)) {
          slot.len = static_cast<uint8_t>(text.size());
          std::memcpy(slot.bytes, text.data(), text.size());
        }
        keys_.emplace_back(text);
        return {slot.id, true};
      }
      if (slot.hash == hash && Holds(slot, text)) return {slot.id, false};
    }
  }
  // Asks for the slot where a text of this hash is looked for first, ahead of the Insert.
  void Prefetch(uint32_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  const std::string& Key(uint32_t id) const { return keys_[id]; }
  size_t size() const { return keys_.size(); }
  std::vector<std::string> TakeKeys() { return std::move(keys_); }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr uint8_t kLong = UINT8_MAX;
  struct Slot {
    uint32_t hash = 0;
    uint32_t id = kEmpty;
    uint8_t len = kLong;  // kLong: the text is longer than bytes
    char bytes[23];
  };

  bool Holds(const Slot& slot, std::string_view text) const {
    if (slot.len == kLong) return text.size() > sizeof(slot.bytes) && keys_[slot.id] == text;
    return slot.len == text.size() && std::memcmp(slot.bytes, text.data(), text.size()) == 0;
  }

  void Grow() {
    std::vector<Slot> slots(std::max<size_t>(64, slots_.size() * 2));
    const size_t mask = slots.size() - 1;
    for (const Slot& old : slots_) {
      if (old.id == kEmpty) continue;
      size_t i = old.hash & mask;
      while (slots[i].id != kEmpty) i = (i + 1) & mask;
      slots[i] = old;
    }
    slots_ = std::move(slots);
  }

  std::vector<Slot> slots_;
  std::vector<std::string> keys_;
};

// Every distinct trimmed text of the scan held once; 0 stands for nobody. Each distinct raw text is trimmed once.
class Texts {
 public:
  Texts() { trimmed_.Insert(""); }

  uint32_t Id(std::string_view value) {
    auto [raw, fresh] = raw_.Insert(value);
    if (fresh) {
      const std::string_view v = common::TrimWhiteSpace(value);
      id_of_raw_.push_back(IsNobody(v) ? 0 : trimmed_.Insert(v).first);
    }
    return id_of_raw_[raw];
  }
  const std::string& Text(uint32_t id) const { return trimmed_.Key(id); }
  size_t size() const { return trimmed_.size(); }

  // Once every text is in: Rank(id) is the text's place in byte order, ByRank its inverse.
  void RankTexts() {
    by_rank_.resize(trimmed_.size());
    std::iota(by_rank_.begin(), by_rank_.end(), 0);
    std::sort(by_rank_.begin(), by_rank_.end(), [&](uint32_t a, uint32_t b) { return Text(a) < Text(b); });
    rank_.resize(by_rank_.size());
    for (uint32_t i = 0; i < by_rank_.size(); ++i) rank_[by_rank_[i]] = i;
  }
  uint32_t Rank(uint32_t id) const { return rank_[id]; }
  uint32_t ByRank(uint32_t rank) const { return by_rank_[rank]; }
  std::vector<std::string> TakeTexts() { return trimmed_.TakeKeys(); }

 private:
  TextTable raw_, trimmed_;
  std::vector<uint32_t> id_of_raw_;
  std::vector<uint32_t> by_rank_;
  std::vector<uint32_t> rank_;
};

// One counted side of one battle report: the name and its alliance as ids of Texts.
struct Hit {
  uint32_t raw;   // the raw group
  uint32_t side;  // the name's id times two, plus one for the defending side
  uint32_t alliance;
};

// The hits in blocks of fixed size: appending never moves those already in.
class HitBlocks {
 public:
  void push_back(const Hit& h) {
    if (blocks_.empty() || blocks_.back().size() == kBlock) blocks_.emplace_back().reserve(kBlock);
    blocks_.back().push_back(h);
  }
  template <typename Fn>
  void ForEach(Fn fn) const {
    for (const auto& block : blocks_) std::for_each(block.begin(), block.end(), fn);
  }
  void clear() { blocks_.clear(); }

 private:
  static constexpr size_t kBlock = size_t{1} << 16;
  std::vector<std::vector<Hit>> blocks_;
};

// What the scan keeps of a name, worked out once per distinct name.
struct NameFacts {
  bool known = false;
  bool counted = false;  // someone, and a member where the filter is on
  uint32_t group = 0;    // the member's group
  // The name's alliance as last read: a name mostly keeps its alliance, so its text is compared, not looked up.
  std::string alliance_text;
  uint32_t alliance = 0;
};

// A stored position text (its text is in RawScan::wids) with its latest place name and its counted reports.
struct RawGroup {
  std::string wid_name;
  int64_t report_count = 0;
  uint32_t hits = 0;
};

struct RawScan {
  Texts texts;
  std::vector<NameFacts> names;  // by the name's id in texts
  TextTable wids;                // the raw groups' position texts, by group
  std::vector<RawGroup> groups;
  HitBlocks hits;
};

struct MemberFilter {
  bool enabled = false;
  std::map<std::string, model::TeamUser, std::less<>> members;
};

inline bool PlaceNamePresent(std::string_view name) { return !name.empty() && name != "-"; }

common::Result<MemberFilter> buildBattlefieldMemberFilter(sql::Executor& db, const BattlefieldStatsQuery& q);

// One pass over the scan as the rows come: one group per stored position text, and the counted sides as ids.
common::Result<RawScan> queryBattlefieldRawGroups(sql::Executor& db, const BattlefieldStatsQuery& q);

}  // namespace service::battlefield
