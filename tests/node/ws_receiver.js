// A WebSocket server built on the `ws` package, as an independent peer for
// the queue connection: prints one JSON line per event on standard output.
//   node ws_receiver.js PORT
'use strict';
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2]);
const server = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false });

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

server.on('listening', () => emit({ event: 'listening', port }));
server.on('connection', (socket, request) => {
  const headers = {};
  for (let i = 0; i < request.rawHeaders.length; i += 2) {
    headers[request.rawHeaders[i]] = request.rawHeaders[i + 1];
  }
  emit({ event: 'open', url: request.url, headers });
  socket.on('message', (data, isBinary) => {
    emit({ event: 'message', url: request.url, isBinary, data: data.toString('utf8') });
  });
  socket.on('close', (code) => emit({ event: 'close', code }));
  socket.on('error', (error) => emit({ event: 'error', message: String(error) }));
});
