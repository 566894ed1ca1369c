#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/stop_signal.h"
#include "common/task_threads.h"
#include "model/daily_report_sections.h"
#include "model/task_records.h"
#include "sql/db.h"

// The daily report of each enabled game database: written at local midnight and by an hourly check, or on
// demand; rendered as text for pasting into a chat.
namespace service {

class DailyReportService {
 public:
  explicit DailyReportService(std::shared_ptr<common::ServiceClock> clock = common::SystemClock());
  DailyReportService(const DailyReportService&) = default;
  ~DailyReportService();
  // Starts the midnight and the hourly task and returns at once.
  void Start();
  // Ends both tasks at their next wait and waits for them; a running pass runs to its end.
  void Stop();

  // Writes the report of the local date into db; the unique date refuses a second one (logged).
  common::Status GenerateDailyReport(const sql::DBPtr& db, const std::string& dbName, const std::string& dateStr);
  // The passes over every enabled game database: the hourly one is quiet about reports that exist.
  void checkAndGenerateReport();
  void generateAllDailyReports();
  std::string GetTodayDate() const;

 private:
  void Pass(bool midnight);
  void RunGuarded(bool midnight);
  std::shared_ptr<common::ServiceClock> clock_;
  std::shared_ptr<common::StopSignal> stopChan;
  // Set on the service that was started, empty on the copy its threads share.
  std::shared_ptr<common::TaskThreads> tasks_ = std::make_shared<common::TaskThreads>();
};

std::unique_ptr<DailyReportService> NewDailyReportService(
    std::shared_ptr<common::ServiceClock> clock = common::SystemClock());

// Sections of a report: the first three over the day's window [start, end] in Unix seconds, both included.
std::vector<model::LandStatsByGroup> generateLandStats(sql::DB& db, int64_t startTime, int64_t endTime);
std::vector<model::MemberChangeInfo> generateMemberChanges(sql::DB& db, int64_t startTime, int64_t endTime);
// Empty (stored as null) when no task was created in the window.
std::vector<model::TaskAttendanceInfo> generateTaskAttendance(sql::DB& db, int64_t startTime, int64_t endTime);
std::vector<model::MemberInfo> generateMemberList(sql::DB& db);
std::vector<model::WuStatsByGroup> generateWuStats(sql::DB& db);

// Local midnight and the last second of a "YYYY-MM-DD" date; 0 for a text that is no date.
int64_t getDayStartTimestamp(const std::string& dateStr);
int64_t getDayEndTimestamp(const std::string& dateStr);

// A report's content object read back; a list that was null or missing stays absent.
struct ReportContent {
  std::optional<std::vector<model::LandStatsByGroup>> LandStats;
  std::optional<std::vector<model::MemberChangeInfo>> MemberChanges;
  std::optional<std::vector<model::TaskAttendanceInfo>> TaskAttendance;
  std::optional<std::vector<model::MemberInfo>> MemberList;
  std::optional<std::vector<model::WuStatsByGroup>> WuStats;
  std::string GeneratedAt;

  nlohmann::ordered_json ToJSON() const;
};

common::Result<ReportContent> ParseReportContent(const std::string& contentJSON);
// The report as plain text, one line feed after every line.
common::Result<std::string> GenerateTextReport(const model::DailyReport& dailyReport);

}  // namespace service
