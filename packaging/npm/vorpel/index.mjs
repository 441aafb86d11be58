// The ES module entry: the CommonJS module's function itself, so that
// import and require share one module.
import vorpel from './index.js';

export const { programPath } = vorpel;
export default vorpel;
