"""What the Python checks and the test peers share, as one package.

A script finds the package relative to itself, with the one line

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), <up to the root>,
                                    "testing", "support", "python"))

and then names every shared module through it: `zvtest.private_network`
and `zvtest.socket_dir` (here), the peers `zvtest.configd`, `zvtest.server`, `zvtest.scanner` and
`zvtest.client`, and the checks' shared parts `zvtest.owner_run_check`,
`zvtest.connector_run_check`, `zvtest.core_run_check` and
`zvtest.scan_run_check`. Those are loaded from the folders that hold them (the
list below), so a peer imported here finds its files as it does when it runs
as a program.
"""

import os

_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", ".."))

__path__ += [os.path.join(_ROOT, folder) for folder in (
    "testing/configd", "testing/server", "testing/scanner", "testing/client", "agent/core/tests", "agent/scan/tests")]
