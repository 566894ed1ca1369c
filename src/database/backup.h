#pragma once
// Old path of database/backup/backup.h, kept until the HTTP handlers include the new one.
#include "database/backup/backup.h"
