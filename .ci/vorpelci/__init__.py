"""The release and CI layer of vorpel: one package over the table of
targets (.ci/targets.json). .ci/tool.py is its one entry point; the map of
modules and the steps for adding a target, a check or a channel are in
.ci/README.md. Runs on Python 3.9 or later with the standard library alone,
so that the hosted runners' oldest Python runs the hosted jobs."""
