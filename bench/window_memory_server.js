// The page both windows show in bench/window_memory.sh: served over HTTPS on 127.0.0.1:443 (inside
// the bench's private network namespace). Every request is appended to the log file, one line each,
// so the script sees when a window has fetched its page.
//   node window_memory_server.js <key.pem> <cert.pem> <request log> <ready file>
'use strict';
const fs = require('fs');
const https = require('https');
const [key, cert, requestLog, readyFile] = process.argv.slice(2);

// A plain start page: some text, a little style and a little script, nothing that keeps working.
const paragraphs = Array.from({ length: 40 }, (_, i) =>
  `<p>Paragraph ${i + 1}: the quick brown fox jumps over the lazy dog, again and again.</p>`).join('\n');
const page = `<!doctype html><html><head><meta charset="utf-8"><title>Start</title>
<style>body { font: 15px sans-serif; margin: 2em; } h1 { color: #334; } p { line-height: 1.5; }</style>
</head><body><h1>Start page</h1>
${paragraphs}
<script>document.body.dataset.ready = String(Date.now());</script>
</body></html>`;

const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
  fs.appendFileSync(requestLog, `${req.method} ${req.url}\n`);
  if (req.method === 'GET' && !req.url.startsWith('/favicon')) {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    res.end(page);
    return;
  }
  res.writeHead(404); res.end();
});
server.listen(443, '127.0.0.1', () => fs.writeFileSync(readyFile, 'ready'));
