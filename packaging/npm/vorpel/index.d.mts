// The ES module entry's declarations: the same function as index.d.ts.
export { programPath } from './index.js';
