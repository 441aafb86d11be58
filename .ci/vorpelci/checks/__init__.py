"""The checks: each takes what a build left (a manifest, a build folder, the
sources) and fails, naming the target and the fact, when it is not right."""
