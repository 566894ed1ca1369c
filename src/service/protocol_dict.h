#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/protocol_table.h"

// Names and categories of the game protocol's command ids, for the capture store's views.
namespace service {

struct ProtocolCategoryInfo {
  ProtocolCategory category;
  std::string_view key;    // such as "union"
  std::string_view label;  // such as "同盟氏族"
};

// Every category, in the order of `ProtocolCategory`.
extern const ProtocolCategoryInfo kProtocolCategories[21];

const ProtocolCategoryInfo& ProtocolCategoryOf(ProtocolCategory c);

struct ProtocolInfo {
  int32_t CmdID = 0;
  std::string Name;
  std::string NameZH;
  std::string Category;
  std::string CategoryLabel;
  std::vector<std::string> Aliases;
};

constexpr size_t kProtocolDictEntries = 2591;

// The dictionary, built from the command table and the alias rows on first use; read-only afterwards.
const std::unordered_map<int32_t, ProtocolInfo>& ProtocolDict();

// How a command id is shown: the display name, the category key and its label.
struct CmdMetaInfo {
  int64_t CmdID = 0;
  std::string Name;
  std::string_view Category;
  std::string_view CategoryLabel;
};

// Ids the dictionary lacks read "协议 <id>" in category "other".
CmdMetaInfo CmdMeta(int64_t cmd_id);
// The category key alone, as `CmdMeta` gives it, without building the display name.
std::string_view CmdCategoryKey(int64_t cmd_id);

}  // namespace service
