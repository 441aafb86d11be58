//! The cases that drive vorpel in place of an orchestrator's processes,
//! shared by this package's suite (vorpel from the crate) and the one in
//! path/ (vorpel on PATH); each names the program by its own `program()`.
//!
//! The orvel-recorder program of the package plays the orchestrator: vorpel's
//! calls back into it land in a log, one call a line.

use std::fs;
use std::io::{BufRead, BufReader, Read, Write};
use std::path::PathBuf;
use std::process::{Child, Command, Stdio};
use std::sync::mpsc::{self, Receiver};
use std::thread;
use std::time::{Duration, Instant};

// Generous, so that a loaded machine never fails a test; only a vorpel that
// hangs comes near it.
const TIMEOUT: Duration = Duration::from_secs(10);

fn vorpel(arguments: &[&str]) -> Command {
    let mut command = Command::new(crate::program());
    command.args(arguments);
    command
}

/// The stand-in orchestrator with a log of its own in a temporary folder,
/// which goes when the test ends, passed or failed.
struct Recorder {
    folder: PathBuf,
}

impl Recorder {
    const PROGRAM: &'static str = env!("CARGO_BIN_EXE_orvel-recorder");

    fn new(test: &str) -> Recorder {
        let name = format!("vorpel-example-{}-{test}", std::process::id());
        let folder = std::env::temp_dir().join(name);
        // One left by an earlier run with the same process id holds its log.
        let _ = fs::remove_dir_all(&folder);
        fs::create_dir_all(&folder).expect("create the temporary folder");
        Recorder { folder }
    }

    /// vorpel with its calls sent to the recorder, each of which exits with `exit_code`.
    fn vorpel(&self, exit_code: u8, arguments: &[&str]) -> Command {
        let mut command = vorpel(arguments);
        command.args(["--orvel", Self::PROGRAM]);
        command.env("RECORDER_LOG", self.folder.join("calls.log"));
        command.env("RECORDER_EXIT", exit_code.to_string());
        command
    }

    fn calls(&self) -> Vec<String> {
        let log = fs::read_to_string(self.folder.join("calls.log")).unwrap_or_default();
        log.lines().map(str::to_owned).collect()
    }
}

impl Drop for Recorder {
    fn drop(&mut self) {
        let _ = fs::remove_dir_all(&self.folder);
    }
}

/// A call as the recorder logs it, from its arguments joined by spaces.
fn call(arguments: &str) -> String {
    format!("{:?}", arguments.split(' ').collect::<Vec<_>>())
}

/// A started vorpel that is killed and waited for when it goes out of scope,
/// so that a failed assertion leaves no process behind.
struct Running(Child);

impl Drop for Running {
    fn drop(&mut self) {
        let _ = self.0.kill();
        let _ = self.0.wait();
    }
}

#[derive(Debug, PartialEq)]
struct Finished {
    code: Option<i32>,
    stdout: String,
    stderr: String,
}

fn finished(code: i32, stdout: &str, stderr: &str) -> Finished {
    Finished {
        code: Some(code),
        stdout: stdout.to_owned(),
        stderr: stderr.to_owned(),
    }
}

/// Runs vorpel to its end with `input` on its standard input; fails the test
/// when it takes longer than TIMEOUT.
fn run(mut command: Command, input: &[u8]) -> Finished {
    command
        .stdin(Stdio::piped())
        .stdout(Stdio::piped())
        .stderr(Stdio::piped());
    let mut running = Running(command.spawn().expect("start vorpel"));
    let child = &mut running.0;
    // Small enough for the pipe's buffer; dropping the handle ends the input.
    let mut stdin = child.stdin.take().unwrap();
    stdin.write_all(input).expect("write vorpel's input");
    drop(stdin);
    let deadline = Instant::now() + TIMEOUT;
    let status = loop {
        if let Some(status) = child.try_wait().expect("wait for vorpel") {
            break status;
        }
        assert!(
            Instant::now() < deadline,
            "vorpel did not end within {TIMEOUT:?}"
        );
        thread::sleep(Duration::from_millis(5));
    };
    // Its output is a line or two, which the pipes held while it ran.
    let (stdout, stderr) = (read_all(child.stdout.take()), read_all(child.stderr.take()));
    Finished {
        code: status.code(),
        stdout,
        stderr,
    }
}

fn read_all(stream: Option<impl Read>) -> String {
    let mut text = String::new();
    stream
        .unwrap()
        .read_to_string(&mut text)
        .expect("read vorpel's output");
    text
}

#[test]
fn session_binds_reports_idle_then_is_ready() {
    let recorder = Recorder::new("session");
    let arguments = ["--id", "a1", "--session-id", "s1", "--type", "worker"];
    let ran = run(recorder.vorpel(0, &arguments), b"");
    assert_eq!(ran, finished(0, "VORPEL_READY:a1\n", ""));
    let expected = [
        call("api --adapter mock bind a1 --set-session-id s1 --type worker"),
        call("api --adapter mock state idle a1 --session-id s1"),
    ];
    assert_eq!(recorder.calls(), expected);
}

/// Reads a pipe line by line in a thread, so that each read can give up after
/// TIMEOUT instead of hanging the suite.
fn lines_of(stream: impl Read + Send + 'static) -> Receiver<String> {
    let (sender, receiver) = mpsc::channel();
    thread::spawn(move || {
        for line in BufReader::new(stream).lines().map_while(Result::ok) {
            if sender.send(line).is_err() {
                break;
            }
        }
    });
    receiver
}

fn next_line(lines: &Receiver<String>) -> String {
    let line = lines.recv_timeout(TIMEOUT);
    line.expect("a line from vorpel in time, before its output closed")
}

#[test]
fn harness_ticks_until_it_is_stopped() {
    let recorder = Recorder::new("harness");
    let arguments = ["--mode", "dummy", "--id", "h1", "--heartbeat-ms", "10"];
    let mut command = recorder.vorpel(0, &arguments);
    let mut harness = Running(
        command
            .stdout(Stdio::piped())
            .spawn()
            .expect("start vorpel"),
    );
    let lines = lines_of(harness.0.stdout.take().unwrap());
    assert_eq!(next_line(&lines), "DUMMY_HARNESS_READY:h1");
    for tick in 0..3 {
        assert_eq!(next_line(&lines), format!("DUMMY_HARNESS_TICK:h1:{tick}"));
    }
    // A harness never ends by itself: dropping it kills it and waits for it.
    drop(harness);
    // The bind comes between the ready line and the first tick.
    let expected = [call("api --adapter mock bind h1 --set-session-id vorpel-1")];
    assert_eq!(recorder.calls(), expected);
}

#[test]
fn echo_counts_the_bytes_of_its_input() {
    let cases: [(&[u8], &str); 3] = [
        (b"", "mock echo brief (0 history bytes)\n"),
        (b"hello\n", "mock echo brief (6 history bytes)\n"),
        // Bytes, not characters.
        (
            "gr\u{fc}\u{df}e\n".as_bytes(),
            "mock echo brief (8 history bytes)\n",
        ),
    ];
    for (input, line) in cases {
        let ran = run(vorpel(&["--mode", "echo"]), input);
        assert_eq!(ran, finished(0, line, ""), "input {input:?}");
    }
}

#[test]
fn failed_bind_is_reported_and_ends_with_code_1() {
    let recorder = Recorder::new("failed-bind");
    let ran = run(recorder.vorpel(3, &["--id", "a1"]), b"");
    let message = "vorpel: api bind failed: Ok(ExitStatus(ExitStatus(3)))\n";
    assert_eq!(ran, finished(1, "", message));
    // No state idle after a failed bind.
    let expected = [call("api --adapter mock bind a1 --set-session-id vorpel-1")];
    assert_eq!(recorder.calls(), expected);
}
