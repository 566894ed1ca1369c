#include <cstdlib>
#include <sstream>
#include <string>

#include "database/backup/backup.h"
#include "fuzz/targets.h"

namespace fuzz {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

using Outcome = database::BackupDecodeResult::Outcome;

// A value of a type no file names keeps that type's text, which no export writes back.
bool HasUnknownType(const database::GameDatabaseBackup& doc) {
  for (const auto& t : doc.Tables) {
    for (const auto& row : t.Rows) {
      for (const auto& v : row) {
        if (v.Type == database::BackupType::kOther) return true;
      }
    }
  }
  return false;
}

}  // namespace

int BackupFileInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto whole = database::DecodeGameDatabaseBackup(text);
  std::istringstream in(text);
  auto streamed = database::DecodeGameDatabaseBackup(in, nullptr);
  Check(whole.outcome == streamed.outcome);
  std::istringstream scan_in(text);
  auto scan = database::ScanGameDatabaseBackup(scan_in);
  Check(scan.head.outcome == whole.outcome || scan.head.outcome == Outcome::kStopped);
  if (whole.outcome != Outcome::kOk || HasUnknownType(whole.doc)) return 0;
  const std::string written = database::GameDatabaseBackupJSON(whole.doc);
  Check(written == database::GameDatabaseBackupJSON(streamed.doc));
  auto again = database::DecodeGameDatabaseBackup(written);
  Check(again.outcome == Outcome::kOk);
  Check(database::GameDatabaseBackupJSON(again.doc) == written);
  return 0;
}

}  // namespace fuzz
