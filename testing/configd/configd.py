#!/usr/bin/python3
"""The test configuration daemon, run by hand or by the tests
(`configd.py --help`): the module zvtest.configd of testing/support/python run as a program."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support", "python"))
import zvtest  # noqa: E402

zvtest.peer_program(__name__, "configd")
