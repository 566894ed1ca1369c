#pragma once
#include <string>

// Shared between the pool, the stamp and the registry; not for other modules.
namespace database {

// Marks a name as migrated in this process.
void markMigrated(const std::string& name);
bool isMigrated(const std::string& name);

}  // namespace database
