#include "common/csv.h"

namespace common {

std::string CSVFormulaGuard(std::string_view text) {
  constexpr std::string_view kFormulaLeads = "=+-@\t\r";
  if (text.empty() || kFormulaLeads.find(text.front()) == std::string_view::npos) return std::string(text);
  return "'" + std::string(text);
}

}  // namespace common
