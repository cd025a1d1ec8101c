#!/usr/bin/python3
"""The test management server, run by hand or by the tests
(`server.py --help`): the module zvtest.server of testing/support/python run as a program."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support", "python"))
import zvtest  # noqa: E402

zvtest.peer_program(__name__, "server")
