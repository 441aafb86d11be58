//! A stand-in orchestrator for the tests: appends its arguments to the file
//! named by RECORDER_LOG, one call a line, and exits with RECORDER_EXIT (0
//! when unset). vorpel's children inherit its environment, so a test sets
//! both on the vorpel it starts.

use std::fs::OpenOptions;
use std::io::Write;
use std::process::ExitCode;

fn main() -> ExitCode {
    let arguments: Vec<String> = std::env::args().skip(1).collect();
    let log = std::env::var_os("RECORDER_LOG").expect("RECORDER_LOG names the log file");
    let mut file = OpenOptions::new()
        .create(true)
        .append(true)
        .open(log)
        .expect("open the log");
    writeln!(file, "{arguments:?}").expect("write the log");
    let code = std::env::var("RECORDER_EXIT")
        .ok()
        .and_then(|code| code.parse().ok())
        .unwrap_or(0);
    ExitCode::from(code)
}
