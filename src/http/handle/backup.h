#pragma once
#include <cstdint>
#include <string>

#include "http/router.h"

// Download of a game database as a backup file, and restore of one into a new game database.
namespace http::handle {

inline constexpr size_t kMaxBackupUpload = 256u << 20;

// GET databases/:id/export
void ExportDatabase(Context& c);
// POST databases/import: the multipart field "file".
void ImportDatabase(Context& c);

// The download's base name: runs of characters other than ASCII letters, digits, ".", "_" and "-" become
// one "-", then "-", "." and "_" are trimmed from both ends; "database-<id>" when nothing is left.
std::string BackupFileName(const std::string& display_name, uint64_t id);

}  // namespace http::handle
