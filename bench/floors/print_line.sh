#!/bin/sh
# Start-up peer: a shell stub that prints the zandle mode's line.
echo 'MOCK_ZANDLE_UP:mock-zandle'
