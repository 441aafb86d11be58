// The ES module entry's declarations: the same function as index.d.ts, and
// the default export, which is the CommonJS module itself.
import { programPath } from './index.js';

export { programPath };

declare const vorpel: { programPath: typeof programPath };
export default vorpel;
