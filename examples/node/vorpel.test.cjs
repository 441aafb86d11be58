// A node:test suite that drives vorpel in place of an orchestrator's processes.
//
// The program is $VORPEL (an absolute path) when set, else the one the vorpel
// npm package installed. A recording script plays the orchestrator: vorpel's
// calls back into it land in a log, one JSON list of arguments a line.
'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { test } = require('node:test');

// Generous, so that a loaded machine never fails a test; only a vorpel that
// hangs comes near it.
const TIMEOUT_MS = 10_000;

const vorpel = process.env.VORPEL || require('vorpel').programPath();

// Node's path goes into a #! line, which has no quoting: it must hold no
// space.
const RECORDER = `#!${process.execPath}
const fs = require('node:fs');
fs.appendFileSync(process.env.RECORDER_LOG, JSON.stringify(process.argv.slice(2)) + '\\n');
process.exitCode = Number(process.env.RECORDER_EXIT || 0);
`;

// A stand-in orchestrator in a temporary folder, removed after the test: it
// records each call and exits with the code it is given through the
// environment, which vorpel's children inherit.
function recorder(t) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vorpel-example-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const program = path.join(folder, 'orvel.cjs');
  fs.writeFileSync(program, RECORDER, { mode: 0o755 });
  const log = path.join(folder, 'calls.log');
  return {
    path: program,
    env: (exitCode = 0) => ({ ...process.env, RECORDER_LOG: log, RECORDER_EXIT: String(exitCode) }),
    calls: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map(JSON.parse) : []),
  };
}

function run(args, options) {
  return spawnSync(vorpel, args, { encoding: 'utf8', timeout: TIMEOUT_MS, ...options });
}

function bindCall(instance, session = 'vorpel-1', ...extra) {
  return ['api', '--adapter', 'mock', 'bind', instance, '--set-session-id', session, ...extra];
}

test('the session binds, reports idle, then is ready', (t) => {
  const orvel = recorder(t);
  const result = run(['--id', 'a1', '--session-id', 's1', '--orvel', orvel.path, '--type', 'worker'], { env: orvel.env() });
  assert.deepEqual([result.status, result.stdout, result.stderr], [0, 'VORPEL_READY:a1\n', '']);
  assert.deepEqual(orvel.calls(), [
    bindCall('a1', 's1', '--type', 'worker'),
    ['api', '--adapter', 'mock', 'state', 'idle', 'a1', '--session-id', 's1'],
  ]);
});

// Reads a stream line by line; each read gives up after TIMEOUT_MS instead
// of hanging the suite.
function lineReader(stream) {
  const lines = readline.createInterface({ input: stream })[Symbol.asyncIterator]();
  return async () => {
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no line from vorpel within ${TIMEOUT_MS} ms`)), TIMEOUT_MS);
    });
    try {
      const { value, done } = await Promise.race([lines.next(), late]);
      assert.ok(!done, 'vorpel closed its standard output');
      return value;
    } finally {
      clearTimeout(timer);
    }
  };
}

test('a harness ticks until it is stopped', async (t) => {
  const orvel = recorder(t);
  const harness = spawn(vorpel, ['--mode', 'dummy', '--id', 'h1', '--orvel', orvel.path, '--heartbeat-ms', '10'], {
    env: orvel.env(),
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = once(harness, 'exit');
  const nextLine = lineReader(harness.stdout);
  try {
    assert.equal(await nextLine(), 'DUMMY_HARNESS_READY:h1');
    for (let tick = 0; tick < 3; tick++) assert.equal(await nextLine(), `DUMMY_HARNESS_TICK:h1:${tick}`);
  } finally {
    // A harness never ends by itself: stop it, and leave nothing behind.
    harness.kill('SIGKILL');
    await exited;
  }
  // The bind comes between the ready line and the first tick.
  assert.deepEqual(orvel.calls(), [bindCall('h1')]);
});

test('echo counts the bytes of its input', async (t) => {
  const cases = [
    { name: 'empty', input: '', count: 0 },
    { name: 'ascii', input: 'hello\n', count: 6 },
    { name: 'bytes, not characters', input: 'gr\u00fc\u00dfe\n', count: 8 },
  ];
  for (const { name, input, count } of cases) {
    await t.test(name, () => {
      const result = run(['--mode', 'echo'], { input });
      assert.deepEqual([result.status, result.stdout], [0, `mock echo brief (${count} history bytes)\n`]);
    });
  }
});

test('a failed bind is reported and ends with code 1', (t) => {
  const orvel = recorder(t);
  const result = run(['--id', 'a1', '--orvel', orvel.path], { env: orvel.env(3) });
  assert.deepEqual([result.status, result.stdout], [1, '']);
  assert.equal(result.stderr, 'vorpel: api bind failed: Ok(ExitStatus(ExitStatus(3)))\n');
  // No state idle after a failed bind.
  assert.deepEqual(orvel.calls(), [bindCall('a1')]);
});
