"""unittest.main for suites that ctest runs: a suite in which a test was
skipped (no D-Bus session, a missing tool) exits with 77, which the ctest
entry declares as its SKIP_RETURN_CODE, so ctest reports it as skipped
instead of passed."""
import sys
import unittest

SKIPPED = 77


def main(argv=None):
    program = unittest.main(argv=argv, verbosity=2, exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if result.skipped else 0)
