#pragma once
#include <string>

namespace capture {

// The BPF filter of a capture of the game's port on a device of link_type (as pcap_datalink reports it): its
// TCP segments, on Ethernet also behind one or two VLAN tags (802.1Q, 802.1ad outside 802.1Q), and the later
// fragments of fragmented IPv4 and IPv6 TCP packets, which carry no port (the intake's reassembly keeps only
// the datagrams whose first fragment is the game's).
std::string GameTrafficFilter(int port, int link_type);

}  // namespace capture
