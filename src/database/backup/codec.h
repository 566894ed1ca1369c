#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/backup/backup.h"
#include "sql/db.h"

// What the export and the import share beside the public value codec.
namespace database::backup_detail {

inline GameBackupValue Encoded(BackupType t, std::string v) { return GameBackupValue{t, std::move(v)}; }

// A stored date-time text ("YYYY-MM-DD", with a time, a fraction and an offset as they come); local time
// when it has no offset. Texts that name no real day are not times.
std::optional<sql::DateTime> ParseStoredTime(std::string_view text);
// Whether a column's declared type ("DATETIME(3)", "date", ...) holds date-times.
bool IsDateTimeType(std::string_view declared);
// The tables of a game database in the catalogue's order.
common::Result<std::vector<std::string>> ListTables(sql::Executor& db);

}  // namespace database::backup_detail
