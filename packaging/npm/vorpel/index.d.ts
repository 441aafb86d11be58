/**
 * The absolute path of the vorpel program of the platform package that npm
 * installed beside this one. Start it directly, with no shell:
 * `spawn(programPath(), ['--mode', 'zandle'])`. On Windows this is the
 * program itself, where `node_modules/.bin/vorpel` is a `.cmd` shim.
 *
 * Throws an Error that names the platform when no package serves it, and
 * one that names the package when that optional dependency is not installed.
 */
export function programPath(): string;
