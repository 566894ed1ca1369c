#pragma once
#include <cstdint>
#include <string>

// The game-database registry: listings, details, creation, the administrators' changes, backups and restores.
namespace http::handle::databases {

// The backup download's base name: runs of characters other than ASCII letters, digits, ".", "_" and "-" become
// one "-", then "-", "." and "_" are trimmed from both ends; "database-<id>" when nothing is left.
std::string BackupFileName(const std::string& display_name, uint64_t id);

}  // namespace http::handle::databases
