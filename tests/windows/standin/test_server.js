// orvalent-server (Linux, ORVALENT_SERVER_EXE) on loopback for the window's tests.
'use strict';

const { spawn } = require('node:child_process');
const dgram = require('node:dgram');
const path = require('node:path');

const serverExe = process.env.ORVALENT_SERVER_EXE;

function freeUDPPort() {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket('udp4');
    socket.once('error', reject);
    socket.bind(0, '127.0.0.1', () => {
      const { port } = socket.address();
      socket.close(() => resolve(port));
    });
  });
}

// orvalent-server on loopback with a database in dir; resolves with its
// address once it says it listens. The UDP port is taken again if another got it first.
async function startServer(dir) {
  let log = '';
  for (let attempt = 0; attempt < 5; attempt++) {
    const udp = await freeUDPPort();
    const child = spawn(serverExe, ['--listen', '127.0.0.1:0', '--udp-port', String(udp), '--db', path.join(dir, 'results.db')],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    log = '';
    const url = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), 15000);
      const heard = (chunk) => {
        log += chunk;
        const m = log.match(/ listening on (\S+) /);
        if (m) {
          clearTimeout(timer);
          resolve('http://' + m[1]);
        }
      };
      child.stdout.on('data', heard);
      child.stderr.on('data', heard);
      child.once('exit', () => {
        clearTimeout(timer);
        resolve(null);
      });
    });
    if (url) {
      const stopped = new Promise((resolve) => child.once('exit', resolve));
      return { url, stop: () => (child.kill('SIGTERM'), stopped) };
    }
    child.kill('SIGKILL');
  }
  throw new Error('the server did not start:\n' + log);
}

module.exports = { startServer };
