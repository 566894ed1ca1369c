#pragma once
#include "sql/orm/json.h"

// Records as the replies show them: the JSON their descriptors give.
namespace http {

using sql::orm::ToJSON;

}  // namespace http
