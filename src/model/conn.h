#pragma once
#include "sql/db.h"

namespace model {

// The game database that a main book bound last: the fallback of frames from unbound addresses.
sql::DBPtr Conn();
void SetConn(sql::DBPtr db);

}  // namespace model
