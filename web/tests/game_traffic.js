// Game frames sent over loopback from the capture port, as the game server sends them to the client.
import net from 'node:net'

// Type 5: the JSON text masked with the protocol's one-byte XOR.
export function maskedFrame(cmd, text) {
  const payload = Buffer.from(text, 'utf8').map((b) => b ^ 0x98)
  const head = Buffer.alloc(13)
  head.writeUInt32BE(9 + payload.length, 0)
  head.writeUInt32BE(cmd, 4)
  head.writeUInt32BE(0x01020304, 8)
  head.writeUInt8(5, 12)
  return Buffer.concat([head, payload])
}

// Listens on the capture port, takes one client connection and writes the frames to it.
export async function sendFrames(port, frames) {
  const server = net.createServer()
  const accepted = new Promise((resolve) => server.once('connection', resolve))
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve))
  const client = net.connect(port, '127.0.0.1')
  const received = new Promise((resolve) => {
    let n = 0
    const total = frames.reduce((s, f) => s + f.length, 0)
    client.on('data', (d) => {
      n += d.length
      if (n >= total) resolve()
    })
  })
  const sock = await accepted
  for (const f of frames) sock.write(f)
  await received
  client.end()
  sock.end()
  await new Promise((resolve) => server.close(resolve))
}
