#pragma once
#include <cstdint>
#include <span>

namespace service {

// The protocol's command categories; the order is that of the category list (`kProtocolCategories`).
enum class ProtocolCategory : uint8_t {
  kOther,
  kActivity,
  kUnion,
  kMap,
  kEconomy,
  kArmy,
  kSocial,
  kMinigame,
  kHero,
  kNotify,
  kSystem,
  kChat,
  kPolicy,
  kMail,
  kBattleReport,
  kCity,
  kTeam,
  kManor,
  kCard,
  kLeaderboard,
  kReport,
};

// One built-in command: name_zh is null where the Chinese name repeats `name`.
struct CommandRow {
  int32_t cmd_id;
  const char* name;
  const char* name_zh;
  ProtocolCategory category;
};

constexpr size_t kCommandTableRows = 2573;

// The built-in command table, ascending by id, no id twice.
std::span<const CommandRow> CommandTable();

}  // namespace service
