#!/usr/bin/python3
"""The test scanning service, run by hand or by the tests
(`scanner.py --help`): the module zvtest.scanner of testing/support/python run as a program."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support", "python"))
import zvtest  # noqa: E402

zvtest.peer_program(__name__, "scanner")
