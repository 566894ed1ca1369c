#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace global {

constexpr const char* Version = "1.0.0-dbv2";

// The siege-report capture with its filter: a report decoded while they change sees all old or all new values.
struct ReportFilter {
  bool NeedGetReport = false;
  int64_t NeededReportPos = 0;  // 0: every position
  int64_t ReportStartTime = 0;  // 0 or less: no lower bound
  int64_t ReportEndTime = 0;    // 0 or less: no upper bound
  bool operator==(const ReportFilter&) const = default;
};

// Capture switches and the siege-report filter, one for all game databases.
// Each switch is read and written whole; there is no order between them.
class WebExVar {
 public:
  std::atomic<bool> NeedGetBattleData{false};
  std::atomic<bool> NeedGetLeaderboard{false};
  std::atomic<bool> NeedGetChatMessage{false};
  std::atomic<bool> NeedGetManifesto{false};

  ReportFilter Report() const {
    std::lock_guard lock(report_mu_);
    return report_;
  }
  void SetReport(const ReportFilter& filter) {
    std::lock_guard lock(report_mu_);
    report_ = filter;
  }
  // Switches the siege-report capture, keeping its filter.
  void SetNeedGetReport(bool on) {
    std::lock_guard lock(report_mu_);
    report_.NeedGetReport = on;
  }
  bool NeedGetReport() const { return Report().NeedGetReport; }

 private:
  mutable std::mutex report_mu_;
  ReportFilter report_;
};

extern WebExVar ExVar;

// The local address of a game client to the logical name of its game database.
void SetUserDBName(const std::string& ip, const std::string& db_name);
std::string GetUserDBName(const std::string& ip);

// Capture device of the latest binding attempt made before any binding succeeded.
std::string GetOnlyDevice();
void SetOnlyDevice(std::string device);

}  // namespace global
