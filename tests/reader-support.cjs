// What the independent readers of tests/*-reader share: finding the npm package that
// scripts/install-deps put in a cache folder outside the checkout, and reading a source given as
// a file name or as an http:// URL fetched with one GET.
'use strict';

const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

// The package `name` from the folder of reader `reader` (the environment variable `override`
// names another folder); exits with status 2 when it is not installed.
function requireInstalled(reader, override, name) {
  const cache = process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache');
  const dir = process.env[override] || path.join(cache, 'kestrel-vitrine', reader);
  try {
    return require(path.join(dir, 'node_modules', name));
  } catch (e) {
    console.error(`${reader}: ${name} is not installed in ${dir} ` +
                  `(scripts/install-deps test installs it): ${e.message}`);
    process.exit(2);
  }
}

function fetchUrl(url) {
  return new Promise((resolve, reject) => {
    http.get(url, { timeout: 120000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const body = Buffer.concat(chunks);
        if (res.statusCode !== 200) {
          reject(new Error(`status ${res.statusCode}: ${body.toString().slice(0, 200)}`));
        } else {
          resolve(body);
        }
      });
    }).on('timeout', function () { this.destroy(new Error('timed out')); }).on('error', reject);
  });
}

// The bytes of `source`: a file, or an http:// URL.
async function readSource(source) {
  return source.startsWith('http://') ? fetchUrl(source) : fs.readFileSync(source);
}

module.exports = { requireInstalled, readSource };
