// The release host of the end-to-end update test, run inside the test's network namespace.
//   node release_server.js <key.pem> <cert.pem> <files folder> <work folder>
// Serves the files of <files folder> over HTTPS on 127.0.0.1:443 (404 for anything else) and
// appends every request as "<path>" to <work>/requests. <work>/ready is written once it listens.
'use strict';
const fs = require('fs');
const https = require('https');
const path = require('path');

const [key, cert, filesDir, workDir] = process.argv.slice(2);
const root = path.resolve(filesDir);

const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
  const pathname = decodeURIComponent(req.url.split('?')[0]);
  fs.appendFileSync(path.join(workDir, 'requests'), pathname + '\n');
  const file = path.resolve(root, '.' + pathname);
  if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('not here');
    return;
  }
  const body = fs.readFileSync(file);
  res.writeHead(200, {
    'content-type': file.endsWith('.json') ? 'application/json' : 'application/octet-stream',
    'content-length': body.length,
    'cache-control': 'no-store',
  });
  res.end(body);
});
server.listen(443, '127.0.0.1', () => fs.writeFileSync(path.join(workDir, 'ready'), ''));
