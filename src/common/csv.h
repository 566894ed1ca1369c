#pragma once
#include <string>
#include <string_view>

namespace common {

// A text field of a CSV file (a name, a reason, a payload text; never a number) as a spreadsheet may safely open
// it: one that begins with "=", "+", "-", "@", a tab or a carriage return would be run as a formula, so it is led
// by a single quote. The result is quoted by the writer's own rule afterwards.
std::string CSVFormulaGuard(std::string_view text);

}  // namespace common
