//! vorpel's cases (common/) against the program of the crate `vorpel`:
//! this platform's, from the crate that cargo chose for it.

mod common;

/// $VORPEL (an absolute path) when set, such as a vorpel you built; else
/// the crate's program, never one found on PATH.
fn program() -> std::path::PathBuf {
    match std::env::var_os("VORPEL") {
        Some(path) => path.into(),
        None => vorpel::program_path().expect("the crate vorpel's program"),
    }
}
