#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "sql/db.h"

// What the setup page needs to know of the system database's accounts.
namespace service {

// Whether setup may run without an administrator: the system database is missing, unreachable or has no user.
bool SystemDBAwaitingSetup();

// The username of the account with this id in the given system database; none when absent or unreadable.
std::optional<std::string> UsernameOfUser(sql::Executor& sys, uint64_t user_id);

}  // namespace service
