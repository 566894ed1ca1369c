# Sourced by the benches that build emulated wires in network namespaces.
# offloads_off NS DEV: TSO, GSO, GRO and checksum offload off (the wire re-sends frames, so segments and
# checksums must be real), by ethtool where it is installed, else by its ioctl (SIOCETHTOOL: set each to 0, then
# read them back).
offloads_off() {
  if command -v ethtool >/dev/null; then
    ip netns exec "$1" ethtool -K "$2" tso off gso off gro off tx off rx off >/dev/null 2>&1 && return 0
  fi
  ip netns exec "$1" python3 -c '
import array, fcntl, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
def ethtool(cmd, data=0):
    buf = array.array("B", struct.pack("II", cmd, data))
    fcntl.ioctl(s, 0x8946, struct.pack("16sP", sys.argv[1].encode(), buf.buffer_info()[0]).ljust(40, b"\0"))
    return struct.unpack("II", buf.tobytes())[1]
for cmd in (0x1f, 0x24, 0x2c, 0x17, 0x15):
    ethtool(cmd)
sys.exit(any(ethtool(cmd) for cmd in (0x1e, 0x23, 0x2b, 0x16, 0x14)))' "$2" || { echo "offloads stay on for $2 in $1"; return 1; }
}
