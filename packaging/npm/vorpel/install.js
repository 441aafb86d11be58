'use strict';
// Where install scripts run on Linux and macOS, bin/vorpel (the file that
// node_modules/.bin/vorpel links to) becomes the platform package's
// program itself, a hard link, so that a start through .bin/vorpel costs
// the program's own start and no node. Anything that does not fit leaves
// the launcher in place, which works everywhere.
const fs = require('fs');
const path = require('path');

function replace() {
  if (process.platform === 'win32') return 'Windows: the launcher stays, behind npm\'s .cmd shim';
  // pnpm writes a shell shim that runs bin/vorpel with node, as its first
  // line said when the shim was written: the launcher must stay.
  if (/^pnpm\//.test(process.env.npm_config_user_agent || '')) return 'pnpm: the launcher stays, behind pnpm\'s shim';
  let program;
  try {
    program = require('./index.js').programPath();
  } catch (error) {
    return error.message;
  }
  const launcher = path.join(__dirname, 'bin', 'vorpel');
  const staged = path.join(__dirname, 'bin', `.vorpel-${process.pid}`);
  try {
    try {
      fs.linkSync(program, staged);
    } catch (error) {
      fs.copyFileSync(program, staged);
      fs.chmodSync(staged, 0o755);
    }
    fs.renameSync(staged, launcher);
  } catch (error) {
    try { fs.unlinkSync(staged); } catch (ignored) { /* not made */ }
    return `the launcher stays: ${error.message}`;
  }
  return null;
}

const kept = replace();
if (kept) console.log(`vorpel: ${kept}`);
