#pragma once
#include "database/db.h"

namespace model {

// The game database that a main book bound last: the fallback of frames from unbound addresses.
database::DBPtr Conn();
void SetConn(database::DBPtr db);

}  // namespace model
