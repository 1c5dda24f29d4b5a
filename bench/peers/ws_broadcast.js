// The Node.js peer: a `ws` server that broadcasts every body POSTed to
// /broadcast to all its WebSocket clients, the way ws's own documentation
// shows a broadcast.
'use strict';
const http = require('http');
const path = require('path');
const { WebSocketServer, WebSocket } = require(path.join(__dirname, '..', 'node_modules', 'ws'));

const port = Number(process.argv[2] || 0);
const server = http.createServer((req, res) => {
  if (req.method !== 'POST' || req.url !== '/broadcast') {
    res.writeHead(404, { 'Content-Length': 0 });
    res.end();
    return;
  }
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const msg = Buffer.concat(chunks).toString('utf8');
    for (const client of wss.clients) {
      if (client.readyState === WebSocket.OPEN) client.send(msg);
    }
    const body = '{"result":"ok"}';
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length });
    res.end(body);
  });
});
const wss = new WebSocketServer({ server, perMessageDeflate: false, maxPayload: 51200 });
server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
