// A stand-in with no service behind it: it proves the frame (routing, recording,
// scripting, WebSocket upgrades) without any service's wire format in the way.
//
//   POST /echo        answers 200 with the request body and its content type
//   WebSocket /echo   sends each message back, text as text, binary as binary

import { send } from '../lib/respond.mjs';

export default function register(router) {
  router.post('/echo', (request, res) => {
    const type = request.headers['content-type'] ?? 'application/octet-stream';
    send(res, 200, request.body, { 'content-type': type });
  });

  router.ws('/echo', (socket) => {
    socket.on('message', (data, is_binary) => socket.send(data, { binary: is_binary }));
  });
}
