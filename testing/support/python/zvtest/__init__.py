"""What the Python checks and the test peers share, as one package.

The peers of the agent are its modules: `zvtest.configd`, `zvtest.server`,
`zvtest.scanner` and `zvtest.client`, beside `zvtest.private_network`,
`zvtest.socket_dir` and `zvtest.wakeup`. CTest puts this package's folder
(and the folders of the agent's shared checks, owner_run_check and the like)
on PYTHONPATH for every test, so a check names them without touching
sys.path:

    from zvtest.configd import Configd

Each peer's program (testing/server/server.py, ...) is a few lines that find
this folder from where they are and run the module here, so that the peers
run by hand with no PYTHONPATH.
"""

import importlib
import os
import sys

# The source tree: the schemas and the programs of the peers are found from it.
ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", ".."))


def peer_program(name, peer):
    """The body of a peer's program (testing/<peer>/<peer>.py) named `name`:
    run, it runs zvtest.<peer> as the program; imported by its folder it is
    zvtest.<peer> itself, so that a class or an exception reached either way
    is the same."""
    module = importlib.import_module("zvtest." + peer)
    if name == "__main__":
        module.program()
    else:
        sys.modules[name] = module
