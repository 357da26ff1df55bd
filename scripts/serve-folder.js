// Serves a folder over HTTPS on 127.0.0.1:443, for working on the app host's pages against a
// local build of the shell (scripts/dev-host.sh runs it in its own namespace).
//
//   node serve-folder.js <key.pem> <cert.pem> <folder> [<ready file>]
//
// GET and HEAD only. "/" and every path without a file behind it answer <folder>/index.html when
// there is one (single-page apps route on the client), else 404. When <folder> is a file, every
// path answers that file. Nothing is cached. Each request
// is written to standard output as "<method> <path and query> <status>". The ready file, when
// named, is written once the server listens.
'use strict';
const fs = require('fs');
const https = require('https');
const path = require('path');

const [key, cert, folder, readyFile] = process.argv.slice(2);
if (!key || !cert || !folder) {
  console.error('usage: node serve-folder.js <key.pem> <cert.pem> <folder> [<ready file>]');
  process.exit(2);
}
const served = fs.realpathSync(folder);
const single = fs.statSync(served).isFile() ? served : null;
const root = single ? path.dirname(served) : served;

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png', '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg', '.gif': 'image/gif', '.webp': 'image/webp', '.ico': 'image/x-icon',
  '.woff2': 'font/woff2', '.woff': 'font/woff', '.txt': 'text/plain; charset=utf-8',
  '.wasm': 'application/wasm', '.map': 'application/json',
};

// The regular file a request path names inside the folder, or null. Symbolic links are followed
// only as far as they stay inside it.
function fileFor(pathname) {
  let decoded;
  try { decoded = decodeURIComponent(pathname); } catch (_) { return null; }
  if (decoded.includes('\0')) return null;
  const wanted = path.join(root, path.normalize(decoded));
  try {
    let real = fs.realpathSync(wanted);
    if (real !== root && !real.startsWith(root + path.sep)) return null;
    if (fs.statSync(real).isDirectory()) real = path.join(real, 'index.html');
    return fs.statSync(real).isFile() ? real : null;
  } catch (_) {
    return null;
  }
}

const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
  const finish = (status, headers, body) => {
    console.log(`${req.method} ${req.url} ${status}`);
    res.writeHead(status, { 'cache-control': 'no-store', ...headers });
    res.end(req.method === 'HEAD' ? undefined : body);
  };
  if (req.method !== 'GET' && req.method !== 'HEAD') return finish(405, { allow: 'GET, HEAD' }, '');
  const pathname = req.url.split('?')[0];
  const file = single || fileFor(pathname) || fileFor('/index.html');
  if (!file) return finish(404, { 'content-type': 'text/plain; charset=utf-8' }, 'not found\n');
  const type = TYPES[path.extname(file).toLowerCase()] || 'application/octet-stream';
  finish(200, { 'content-type': type }, fs.readFileSync(file));
});
server.listen(443, '127.0.0.1', () => {
  console.log(`serving ${served} on https://127.0.0.1:443`);
  if (readyFile) fs.writeFileSync(readyFile, 'ready\n');
});
