#!/bin/sh
# Usage: check_log_capture.sh SOURCE_DIR
# The library's log lines are written by its own thread a moment after the
# call that logs them: a test captures them through sltest::capture_log()
# and sltest::captured_log() (tests/support/log_capture.h), which wait for
# the lines queued so far. GoogleTest's capture called directly would miss
# the last lines now and then; every such call is shown with its file.
root=$1
found=$(grep -rnE "testing::internal::(CaptureStdout|GetCapturedStdout)" "$root/tests" \
  --include='*.cpp' --include='*.h' | grep -v "^$root/tests/support/log_capture.h:")
if [ -n "$found" ]; then
  echo "$found"
  echo "standard output captured without waiting for the log lines: use tests/support/log_capture.h"
  exit 1
fi
