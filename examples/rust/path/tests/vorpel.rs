//! vorpel's cases (../../tests/common/) against any vorpel on PATH, with
//! the standard library only.

#[path = "../../tests/common/mod.rs"]
mod common;

/// $VORPEL (an absolute path) when set, else `vorpel`, which the process
/// start looks up on PATH.
fn program() -> std::path::PathBuf {
    std::env::var_os("VORPEL").unwrap_or_else(|| "vorpel".into()).into()
}
