'use strict';
// Where install scripts run on Linux and macOS, the manager's link
// node_modules/.bin/vorpel is pointed at the platform package's program
// itself, so that a start through .bin/vorpel costs the program's own
// start and no runtime. bin/vorpel, the file that the package's bin names,
// stays the launcher: deno, bun and pnpm's shims run that file as
// JavaScript. Anything that does not fit leaves the link to the launcher,
// which works everywhere.
const fs = require('fs');
const path = require('path');

function point() {
  if (process.platform === 'win32') return 'Windows: the launcher stays, behind npm\'s .cmd shim';
  let program;
  try {
    program = require('./index.js').programPath();
  } catch (error) {
    return error.message;
  }
  const launcher = path.join(__dirname, 'bin', 'vorpel');
  const link = path.join(__dirname, '..', '.bin', 'vorpel');
  // Only the manager's symbolic link to this package's launcher: pnpm's
  // shell shim, or a .bin of another project, is not this package's own.
  try {
    if (!fs.lstatSync(link).isSymbolicLink() || fs.realpathSync(link) !== fs.realpathSync(launcher)) {
      return 'the launcher stays: node_modules/.bin/vorpel is not a link to it';
    }
  } catch (error) {
    return 'the launcher stays: no node_modules/.bin/vorpel beside this package';
  }
  const staged = path.join(path.dirname(link), `.vorpel-${process.pid}`);
  try {
    fs.symlinkSync(path.relative(path.dirname(link), program), staged);
    fs.renameSync(staged, link);
  } catch (error) {
    try { fs.unlinkSync(staged); } catch (ignored) { /* not made */ }
    return `the launcher stays: ${error.message}`;
  }
  return null;
}

const kept = point();
if (kept) console.log(`vorpel: ${kept}`);
