#pragma once
#include <string>
#include <vector>

#include "common/error.h"
#include "sql/db.h"

// Rewrites the comma-less position texts of battle reports into the comma form.
namespace service {

struct WidRewrite {
  std::string from, to;
};

// One rewrite per distinct comma-less text that can be placed: by the comma row of its own place name, else by a
// plausible split of its digits. Fails only when the texts can't be read.
common::Result<std::vector<WidRewrite>> PlanWidRewrites(sql::DB& db);
// Runs the rewrites, each one UPDATE of every row holding the text; answers how many statements succeeded.
int64_t ApplyWidRewrites(sql::DB& db, const std::vector<WidRewrite>& rewrites);

}  // namespace service
