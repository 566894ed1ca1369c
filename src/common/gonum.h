#pragma once
#include <string>

namespace common {

// The shortest decimal text that reads back to v, in exponent form ("1.2345675e+06") when the decimal
// exponent is below -4 or at least 6, as the default rendering of numbers in the system's messages.
std::string FormatFloatShortest(double v);

}  // namespace common
