//! The vorpel program for @PLATFORM@: `bin/@PROGRAM@` in this crate's own
//! folder, the same bytes as the release archive's. Use the crate `vorpel`,
//! which depends on this one where it runs.
use std::path::PathBuf;

/// The program's absolute path: its file where cargo unpacked this crate
/// (the registry's source folder or a vendored one), never a name to look up.
pub fn program_path() -> PathBuf {
    [env!("CARGO_MANIFEST_DIR"), "bin", "@PROGRAM@"].iter().collect()
}
