#include "capture/filter.h"

#include "capture/packet.h"

namespace capture {

std::string GameTrafficFilter(int port, int link_type) {
  const std::string tcp = "tcp port " + std::to_string(port);
  std::string filter = tcp + " or (ip[6:2] & 0x1fff != 0 and ip[9] == 6) or (ip6[6] == 44 and ip6[40] == 6)";
  // libpcap knows VLAN tags on Ethernet only. Each "vlan" moves the offsets of what follows it in the
  // expression, so the tagged terms nest, last.
  if (link_type == kLinkEthernet) filter += " or (vlan and (" + tcp + " or (vlan and " + tcp + ")))";
  return filter;
}

}  // namespace capture
