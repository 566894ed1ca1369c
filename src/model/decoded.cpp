#include "model/decoded.h"

#include <algorithm>

#include "common/utf8.h"
#include "model/cells.h"

namespace model {

common::Result<nlohmann::json> decodeArray(std::string_view text) {
  nlohmann::json v;
  try {
    // Captured text may carry broken UTF-8; its lines are kept with U+FFFD in place of the bad bytes.
    v = common::IsValidUTF8(text) ? nlohmann::json::parse(text) : nlohmann::json::parse(common::RepairUTF8(text));
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(e.what());
  }
  if (!v.is_array()) return common::Fail("cannot decode " + kindName(v) + " as an array");
  return v;
}

std::string kindName(const nlohmann::json& v) {
  auto names = typeNames(nlohmann::json::array({v}));
  return names.empty() ? std::string("unknown") : names.front();
}

std::string valueText(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view headBytes(std::string_view text, size_t n) { return text.substr(0, std::min(n, text.size())); }

}  // namespace model
