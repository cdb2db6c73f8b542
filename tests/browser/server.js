// Starting and stopping dorvbook-server for the browser tests.
'use strict';

const { spawn } = require('node:child_process');
const path = require('node:path');

// Starts `serverPath` on the installation `folder` at `port` (0: a free one); resolves with the
// process, the page's address and a function giving the server's standard error so far.
function startServer(serverPath, folder, port = 0) {
  return new Promise((resolve, reject) => {
    const server = spawn(serverPath, ['--port', String(port), '--module', path.join(folder, 'DorvBook.so')],
                         { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    server.stderr.on('data', (d) => { err += d; });
    server.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/ at (https?:\/\/\S+)/);
      if (m) resolve({ server, url: m[1], stderr: () => err });
    });
    server.on('exit', (code) => reject(new Error(`server exited (${code}): ${err}`)));
    setTimeout(() => reject(new Error('server did not start: ' + err)), 20000);
  });
}

// Stops the server with SIGTERM; resolves with its exit code.
function stopServer(server) {
  return new Promise((resolve) => {
    if (server.exitCode !== null) return resolve(server.exitCode);
    server.removeAllListeners('exit');
    server.on('exit', (code) => resolve(code));
    server.kill('SIGTERM');
  });
}

module.exports = { startServer, stopServer };
