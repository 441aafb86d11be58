"""The release channels, one module each: the archives (archive.py), the
Python wheels (pip.py) and the npm packages (npm.py). Each packs its files
from a target's installed tree and checks what a manifest lists of them."""
