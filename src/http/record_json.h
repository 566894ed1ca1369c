#pragma once
#include "sql/orm/json.h"

// Replies carry records as the JSON of their descriptors; handlers take it from here, not from the SQL layer.
namespace http {

using sql::orm::AppendRecordJSON;
using sql::orm::ToJSON;

}  // namespace http
