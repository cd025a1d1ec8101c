#!/bin/sh
# Runs protoc (the command line given) without its notices of unused imports:
# a few schema files import what the product's own copies of them import, a
# stored part of their descriptors. Every other message, and the status, pass.
err=$("$@" 2>&1 >/dev/null)
status=$?
if [ -n "$err" ]; then
  printf '%s\n' "$err" | grep -v '^[^ ]*\.proto:[0-9]*:[0-9]*: warning: Import [^ ]* is unused\.$' >&2
fi
exit $status
