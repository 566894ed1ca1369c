#include "database/system_db.h"

namespace database {

// Stand-in until the game-database pool lands: there is nothing pooled to close yet.
void ResetGameDBPool() {}

}  // namespace database
