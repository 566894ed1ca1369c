#include "parse/battle_report.h"

#include <fmt/format.h>

#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <string_view>

#include "common/json_number.h"
#include "common/log.h"
#include "common/number.h"
#include "common/position.h"
#include "common/strings.h"
#include "common/text_format.h"
#include "common/zlib.h"
#include "parse/json_fields.h"
#include "parse/parsers.h"
#include "sql/orm/orm.h"

namespace parse {
namespace {
namespace orm = sql::orm;
using nlohmann::json;

constexpr int64_t kResultAttackerWon = 2;
constexpr size_t kMaxDigitsWithoutLookup = 4;
constexpr size_t kHeroSlots = 3;

// The lines of one battle, in order, printed once its rows are written: the console and log see what they
// always saw while the frame's transaction holds the write lock only for the statements.
class Lines {
 public:
  void Console(std::string text) { lines_.push_back({false, std::move(text)}); }
  void Log(std::string text) { lines_.push_back({true, std::move(text)}); }
  void Emit() const { Emit({this}); }
  // The lines of each in turn; the console lines between two log lines are written together, as one write.
  static void Emit(std::initializer_list<const Lines*> all) { Emit(std::span(all.begin(), all.size())); }
  static void Emit(std::span<const Lines* const> all) {
    std::vector<std::string_view> run;
    const auto write_run = [&run] {
      common::ConsoleLines(run);
      run.clear();
    };
    for (const Lines* lines : all) {
      for (const auto& [log, text] : lines->lines_) {
        if (!log) {
          run.emplace_back(text);
          continue;
        }
        write_run();
        LOGF("{}", text);
      }
    }
    write_run();
  }

 private:
  std::vector<std::pair<bool, std::string>> lines_;
};

// The battle object as the game sends it; other keys are ignored.
struct BattleData {
  int64_t battle_id = 0, time = 0, attack_hp = 0, defend_hp = 0, npc = 0, result = 0;
  std::string wid;  // the position text
  std::string attack_help_id, wid_name, attack_name, attack_union_name, attack_clan_name, defend_clan_name, defend_name,
      defend_union_name, attack_advance, attack_all_hero_info, attacker_gear_info, defend_advance, defend_all_hero_info,
      defender_gear_info, attack_hero_type, attack_hero_type_advance, defend_hero_type, defend_hero_type_advance,
      all_skill_info, attack_idu, defend_idu;
};

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// A hero id or level: an unreadable sub-piece gives 0, one out of range the nearest bound.
int64_t LenientInt(std::string_view s) { return common::ParseInt64(s, common::OutOfRange::kNearestBound).value_or(0); }

std::string PositionText(const json& obj) {
  auto it = obj.find("wid");
  if (it == obj.end() || it->is_null()) return "";
  const json& v = *it;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // An unsigned number is written whole, not saturated: it is text here, not a count.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (auto n = common::JsonInt64(v)) return std::to_string(*n);
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

common::Status ReadBattleData(const json& obj, BattleData& b) {
  struct IntField {
    const char* key;
    int64_t BattleData::*member;
  };
  struct TextField {
    const char* key;
    std::string BattleData::*member;
  };
  static constexpr IntField kInts[] = {
      {"battle_id", &BattleData::battle_id}, {"time", &BattleData::time}, {"attack_hp", &BattleData::attack_hp},
      {"defend_hp", &BattleData::defend_hp}, {"npc", &BattleData::npc},   {"result", &BattleData::result},
  };
  static constexpr TextField kTexts[] = {
      {"attack_help_id", &BattleData::attack_help_id},
      {"wid_name", &BattleData::wid_name},
      {"attack_name", &BattleData::attack_name},
      {"attack_union_name", &BattleData::attack_union_name},
      {"attack_clan_name", &BattleData::attack_clan_name},
      {"defend_clan_name", &BattleData::defend_clan_name},
      {"defend_name", &BattleData::defend_name},
      {"defend_union_name", &BattleData::defend_union_name},
      {"attack_advance", &BattleData::attack_advance},
      {"attack_all_hero_info", &BattleData::attack_all_hero_info},
      {"attacker_gear_info", &BattleData::attacker_gear_info},
      {"defend_advance", &BattleData::defend_advance},
      {"defend_all_hero_info", &BattleData::defend_all_hero_info},
      {"defender_gear_info", &BattleData::defender_gear_info},
      {"attack_hero_type", &BattleData::attack_hero_type},
      {"attack_hero_type_advance", &BattleData::attack_hero_type_advance},
      {"defend_hero_type", &BattleData::defend_hero_type},
      {"defend_hero_type_advance", &BattleData::defend_hero_type_advance},
      {"all_skill_info", &BattleData::all_skill_info},
      {"attack_idu", &BattleData::attack_idu},
      {"defend_idu", &BattleData::defend_idu},
  };
  for (const auto& f : kInts) {
    if (auto st = ReadInt(obj, f.key, b.*f.member); !st) return st;
  }
  for (const auto& f : kTexts) {
    if (auto st = ReadText(obj, f.key, b.*f.member); !st) return st;
  }
  b.wid = PositionText(obj);
  return common::Ok();
}

size_t CountDigits(std::string_view s) {
  size_t n = 0;
  for (char ch : s) n += (ch >= '0' && ch <= '9') ? 1 : 0;
  return n;
}

bool NeedsLookup(const BattleData& b) {
  return !b.wid.empty() && b.wid.find(',') == std::string::npos && CountDigits(b.wid) > kMaxDigitsWithoutLookup;
}

// The comma form of the same place from an earlier report, when the game sent the digits run together.
std::string ResolvePosition(sql::Executor& db, const BattleData& b) {
  if (!NeedsLookup(b)) return b.wid;
  auto earlier =
      orm::First<model::BattleReport>(db, orm::Query().Where("`wid_name` = ? AND INSTR(`wid`, ',') > 0", {b.wid_name}));
  if (earlier && !earlier->Wid.empty()) return earlier->Wid;
  return b.wid;
}

model::BattleReport ToRecord(const BattleData& b, std::string wid) {
  model::BattleReport r;
  r.BattleId = b.battle_id;
  r.AttackHelpId = b.attack_help_id;
  r.Time = b.time;
  r.Wid = std::move(wid);
  r.WidName = b.wid_name;
  r.AttackName = b.attack_name;
  r.AttackUnionName = b.attack_union_name;
  r.AttackClanName = b.attack_clan_name;
  r.DefendClanName = b.defend_clan_name;
  r.AttackIdu = b.attack_idu;
  r.DefendIdu = b.defend_idu;
  r.DefendName = b.defend_name;
  r.DefendUnionName = b.defend_union_name;
  r.AttackAdvance = b.attack_advance;
  r.AttackAllHeroInfo = b.attack_all_hero_info;
  r.AttackerGearInfo = b.attacker_gear_info;
  r.DefendAdvance = b.defend_advance;
  r.DefendAllHeroInfo = b.defend_all_hero_info;
  r.DefenderGearInfo = b.defender_gear_info;
  r.AttackHeroType = b.attack_hero_type;
  r.AttackHeroTypeAdvance = b.attack_hero_type_advance;
  r.DefendHeroType = b.defend_hero_type;
  r.DefendHeroTypeAdvance = b.defend_hero_type_advance;
  r.AttackHp = b.attack_hp;
  r.DefendHp = b.defend_hp;
  r.Npc = b.npc;
  r.AllSkillInfo = b.all_skill_info;
  r.Result = b.result;
  return r;
}

// Every column with its value, for the console.
std::string Dump(const model::BattleReport& r) {
  std::string out = "{";
  bool first = true;
  for (const auto& c : model::BattleReport::Descriptor().columns()) {
    if (!first) out += ' ';
    first = false;
    out += c.name + ":" + c.get(&r).AsText();
  }
  return out + "}";
}

std::string GroupsText(const std::vector<std::vector<std::string>>& groups) {
  std::vector<std::string> parts;
  parts.reserve(groups.size());
  for (const auto& g : groups) parts.push_back(common::FormatList(g));
  return common::FormatList(parts);
}

// The position number x·10000 + y of the position text ("123,45" gives 1230045), so the land shows at the place
// of its battle; a text that reads as no position keeps its digits as one number, saturating.
int64_t LandPosition(std::string_view wid) {
  if (auto xy = common::parseWidToXY(wid, nullptr, {})) {
    if (auto pos = common::PositionNumber(*xy); pos && *pos > 0) return *pos;
  }
  int64_t v = 0;
  for (char ch : wid) {
    if (ch < '0' || ch > '9') continue;
    if (v > (std::numeric_limits<int64_t>::max() - (ch - '0')) / 10) return std::numeric_limits<int64_t>::max();
    v = v * 10 + (ch - '0');
  }
  return v;
}

void SaveLandRecord(sql::Executor& db, const model::BattleReport& r, Lines& lines) {
  model::LandRecord land;
  land.LandPos = LandPosition(r.Wid);
  land.LandName = r.WidName;
  land.LandLevel = (!r.WidName.empty() && r.WidName[0] >= '1' && r.WidName[0] <= '9') ? r.WidName[0] - '0' : 0;
  auto member = orm::First<model::TeamUser>(db, orm::Query().Eq("name", r.AttackName));
  land.PlayerId = member ? member->Id : 0;
  land.PlayerName = r.AttackName;
  land.AttackTime = r.Time;
  land.BattleId = r.BattleId;
  land.DefenderName = r.DefendName;
  land.IsSuccess = 1;
  if (auto st = orm::InsertLater(db, land); !st) {
    lines.Log(fmt::format("保存翻地记录失败: {}", st.error().message()));
    return;
  }
  lines.Log(fmt::format("成功保存翻地记录: 玩家={}, 土地={}, 战报ID={}", r.AttackName, r.WidName, r.BattleId));
}

}  // namespace

std::vector<std::vector<std::string>> splitAndFilter(std::string_view text, std::string_view delimiter) {
  std::vector<std::vector<std::string>> groups;
  if (text.empty()) return groups;
  for (const auto& piece : common::Split(text, delimiter)) {
    if (piece.empty()) continue;
    std::vector<std::string> subs;
    for (auto& sub : common::Split(piece, ",")) {
      if (!sub.empty()) subs.push_back(std::move(sub));
    }
    if (!subs.empty()) groups.push_back(std::move(subs));
  }
  return groups;
}

namespace {

model::BattleReport HeroInfo(model::BattleReport r, Lines& lines) {
  const auto attack_adv = splitAndFilter(r.AttackAdvance, ";");
  const auto defend_adv = splitAndFilter(r.DefendAdvance, ";");
  const auto attack_heroes = splitAndFilter(r.AttackAllHeroInfo, ";");
  const auto defend_heroes = splitAndFilter(r.DefendAllHeroInfo, ";");
  lines.Console("进攻方进阶信息: " + GroupsText(attack_adv));
  lines.Console("防守方进阶信息: " + GroupsText(defend_adv));
  lines.Console("进攻方武将信息: " + GroupsText(attack_heroes));
  lines.Console("防守方武将信息: " + GroupsText(defend_heroes));

  // Group 0 of the attacker's advance is not a hero.
  int64_t* attack_star[] = {&r.AttackHero1Star, &r.AttackHero2Star, &r.AttackHero3Star};
  for (size_t i = 1; i < attack_adv.size(); ++i) {
    const auto v = common::ReadInt64(attack_adv[i][0]);
    if (!v) continue;
    if (i <= kHeroSlots) *attack_star[i - 1] = *v;
    r.AttackTotalStar = SaturatingAdd(r.AttackTotalStar, *v);
  }
  // The defender's advance lists heroes in reverse; group 3 is not a hero.
  int64_t* defend_star[] = {&r.DefendHero3Star, &r.DefendHero2Star, &r.DefendHero1Star};
  for (size_t i = 0; i < defend_adv.size(); ++i) {
    if (i == kHeroSlots) continue;
    const auto v = common::ReadInt64(defend_adv[i][0]);
    if (!v) continue;
    if (i < kHeroSlots) *defend_star[i] = *v;
    r.DefendTotalStar = SaturatingAdd(r.DefendTotalStar, *v);
  }
  int64_t* attack_id[] = {&r.AttackHero1Id, &r.AttackHero2Id, &r.AttackHero3Id};
  int64_t* attack_level[] = {&r.AttackHero1Level, &r.AttackHero2Level, &r.AttackHero3Level};
  int64_t* defend_id[] = {&r.DefendHero1Id, &r.DefendHero2Id, &r.DefendHero3Id};
  int64_t* defend_level[] = {&r.DefendHero1Level, &r.DefendHero2Level, &r.DefendHero3Level};
  for (size_t i = 0; i < kHeroSlots; ++i) {
    if (i < attack_heroes.size() && attack_heroes[i].size() >= 2) {
      *attack_id[i] = LenientInt(attack_heroes[i][0]);
      *attack_level[i] = LenientInt(attack_heroes[i][1]);
    }
    if (i < defend_heroes.size() && defend_heroes[i].size() >= 2) {
      *defend_id[i] = LenientInt(defend_heroes[i][0]);
      *defend_level[i] = LenientInt(defend_heroes[i][1]);
    }
  }
  return r;
}

// A battle read from the frame, with the lines so far; its rows are written in the frame's transaction.
struct Pending {
  BattleData b;
  model::BattleReport report;
  bool stored = false;
  Lines before, after;
};

// Everything that needs no database: reading, the hero figures and their lines.
std::vector<Pending> ReadBattles(const json& items) {
  std::vector<Pending> out;
  for (const auto& item : items) {
    if (!item.is_array() || item.empty() || !item[0].is_object()) continue;
    auto& p = out.emplace_back();
    if (auto st = ReadBattleData(item[0], p.b); !st) {
      p.before.Log(fmt::format("解析战斗数据失败: {}", st.error().message()));
      continue;
    }
    p.before.Console(fmt::format("处理战斗ID: {}", p.b.battle_id));
    p.report = HeroInfo(ToRecord(p.b, p.b.wid), p.before);
    p.stored = true;
    if (!NeedsLookup(p.b)) p.before.Console("保存战斗报告: " + Dump(p.report));
  }
  return out;
}

// Writes the battles read; a battle that fails is logged and skipped.
int64_t StoreBattles(sql::Executor& db, std::vector<Pending>& battles) {
  int64_t processed = 0;
  for (auto& p : battles) {
    if (!p.stored) continue;
    p.after = {};  // a group that runs again runs its frames again
    model::BattleReport& report = p.report;
    if (NeedsLookup(p.b)) {
      report.Wid = ResolvePosition(db, p.b);
      p.after.Console("保存战斗报告: " + Dump(report));
    }
    if (auto st = orm::InsertLater(db, report); !st) {
      p.after.Log(fmt::format("保存战斗报告失败: {}", st.error().message()));
      continue;
    }
    p.after.Console(fmt::format("成功保存战斗报告, ID: {}, 影响行数: {}", report.BattleId, 1));
    if (report.Result == kResultAttackerWon) SaveLandRecord(db, report, p.after);
    ++processed;
  }
  return processed;
}

}  // namespace

model::BattleReport parseHeroInfo(model::BattleReport r) {
  Lines lines;
  r = HeroInfo(std::move(r), lines);
  lines.Emit();
  return r;
}

void parseBattleData(const std::string& data, const sql::DBPtr& db) {
  if (!db) {
    LOGF("收到战报消息，但游戏库尚未连接，跳过入库（请先打开主簿完成区服绑定，并确认云库账号有 CREATE/读写权限）");
    return;
  }
  const std::string text = common::parseZlibData(std::string_view(data));
  // The frame's own lines come out together once its rows are written.
  Lines head;
  head.Console("原始数据: " + text);
  if (text.empty()) {
    head.Emit();
    return;
  }

  auto parsed = ParseJSON(text);
  if (parsed && !parsed->is_array() && !parsed->is_null()) {
    parsed = common::Fail(std::string("cannot read ") + KindName(*parsed) + " as an array");
  }
  if (!parsed) {
    head.Emit();
    LOGF("解析JSON失败: {}", parsed.error().message());
    return;
  }
  const json items = parsed->is_null() ? json::array() : std::move(*parsed);
  head.Console(fmt::format("数据长度: {}", items.size()));

  // The frame's rows are handed to the database's writer, which stores them in a transaction shared with other
  // frames; its lines come out once that transaction has ended. When none could start, each battle is tried on its
  // own, so that every failure still gets its line.
  struct Frame {
    Lines head;
    std::vector<Pending> battles;
    bool ran = false;
    int64_t processed = 0;
  };
  auto frame = std::make_shared<Frame>(Frame{std::move(head), ReadBattles(items), false, 0});
  const std::weak_ptr<sql::DB> handle = db;
  // Each battle's rows stand alone (a failed one is logged and passed over), so the frame takes no savepoint.
  db->HandOff({.run =
                   [frame](sql::Executor& tx) {
                     frame->ran = true;
                     frame->processed = StoreBattles(tx, frame->battles);
                     return common::Ok();
                   },
               .done =
                   [frame, handle](const common::Status& st) {
                     if (!frame->ran) {
                       if (auto own = handle.lock()) frame->processed = StoreBattles(*own, frame->battles);
                     }
                     std::vector<const Lines*> all{&frame->head};
                     for (const auto& p : frame->battles) {
                       all.push_back(&p.before);
                       all.push_back(&p.after);
                     }
                     Lines::Emit(all);
                     if (!st && frame->ran) LOGF("保存战斗报告事务失败: {}", st.error().message());
                     LOGF("共处理 {} 条战斗记录", frame->processed);
                   },
               .undo = sql::DB::FrameUndo::kEachStatement,
               .bytes = data.size() + 3 * text.size()});
}

}  // namespace parse
