#include "common/text_cap.h"

namespace common {

std::string CapText(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t end = max_bytes;
  // Back to the start of a character; a UTF-8 character has at most three continuation bytes.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) --end;
  return std::string(text.substr(0, end)) + " …[cut: " + std::to_string(text.size()) + " bytes in all]";
}

}  // namespace common
