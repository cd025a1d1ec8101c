#!/usr/bin/python3
"""The test user-interface client of the agent's client socket, run by hand or by the tests
(`client.py --help`): the module zvtest.client of testing/support/python run as a program."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support", "python"))
import zvtest  # noqa: E402

zvtest.peer_program(__name__, "client")
