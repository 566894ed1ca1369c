#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace global {

constexpr const char* Version = "1.0.0-dbv2";

// Capture switches and the siege-report filter, one for all game databases.
// Each member is read and written whole; there is no order between members.
struct WebExVar {
  std::atomic<int64_t> NeededReportPos{0};
  std::atomic<bool> NeedGetReport{false};
  std::atomic<bool> NeedGetBattleData{false};
  std::atomic<bool> NeedGetLeaderboard{false};
  std::atomic<bool> NeedGetChatMessage{false};
  std::atomic<bool> NeedGetManifesto{false};
  std::atomic<int64_t> ReportStartTime{0};
  std::atomic<int64_t> ReportEndTime{0};
};

extern WebExVar ExVar;

// The local address of a game client to the logical name of its game database.
void SetUserDBName(const std::string& ip, const std::string& db_name);
std::string GetUserDBName(const std::string& ip);

// Capture device of the latest binding attempt made before any binding succeeded.
std::string GetOnlyDevice();
void SetOnlyDevice(std::string device);

}  // namespace global
