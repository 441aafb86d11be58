'use strict';
// The vorpel program of the platform package installed beside this one.
// node_modules/.bin/vorpel is that program itself where the install script
// ran on Linux or macOS, else a launcher that starts it; programPath() is
// for suites that start it by path, with nothing in between.
const path = require('path');

// "os-cpu": the package for that platform, written with the release.
const packages = require('./platforms.json');

function programPath() {
  const platform = `${process.platform}-${process.arch}`;
  const name = packages[platform];
  if (!name) {
    throw new Error(`vorpel: no package for this platform (${platform}); ` +
      `there are packages for ${Object.keys(packages).join(', ')}`);
  }
  let manifest;
  try {
    manifest = require.resolve(`${name}/package.json`);
  } catch (error) {
    throw new Error(`vorpel: ${name}, the package for this platform (${platform}), ` +
      'is not installed; the project lists each platform\'s package as an optional dependency, ' +
      'so an install that omits optional dependencies leaves it out');
  }
  return path.join(path.dirname(manifest), require(manifest).program);
}

module.exports = { programPath };
