"""The release channels, listed once. Each module packs a target's files (pack), checks what a
manifest lists of them (check_files) and installs them as users do (check_installs); the other
modules here are what the channels share."""
from . import archive, crate, npm, pip

# In this order the build packs them and the checks run: the archive first, as every other
# channel holds the archive's program.
CHANNELS = (archive, pip, npm, crate)

