//! vorpel for Rust test suites: the path of this platform's vorpel program,
//! from the platform crate that cargo chose by its cfg, and a `Command` for it.
//!
//! ```no_run
//! let output = vorpel::command()?.args(["--mode", "zandle", "--id", "z1"]).output()?;
//! assert_eq!(output.stdout, b"MOCK_ZANDLE_UP:z1\n");
//! # Ok::<(), std::io::Error>(())
//! ```
use std::io;
use std::path::PathBuf;
use std::process::Command;

mod platforms;

/// The absolute path of this platform's vorpel program. An error that names
/// the platform where no crate of the release holds its program, and one that
/// names the file when it is missing; never a name for `PATH` to resolve.
pub fn program_path() -> io::Result<PathBuf> {
    let path = platforms::program_path().ok_or_else(|| {
        let message = format!(
            "vorpel: no program for this platform ({} {}); the release's crates are for {}",
            std::env::consts::OS,
            std::env::consts::ARCH,
            platforms::PLATFORMS.join(", ")
        );
        io::Error::new(io::ErrorKind::Unsupported, message)
    })?;
    if !path.is_file() {
        let message = format!("vorpel: the program {} is not there", path.display());
        return Err(io::Error::new(io::ErrorKind::NotFound, message));
    }
    Ok(path)
}

/// A `Command` for this platform's vorpel program, with no arguments yet;
/// the errors of `program_path()`.
pub fn command() -> io::Result<Command> {
    program_path().map(Command::new)
}
