"""Runs a command in a network namespace of its own, with its loopback up (own_network.enter()):
`in_own_network.py <command...>`. The command sees LM_TEST_OWN_NETWORK=1 there, or =0 where the
machine gives no namespace and it runs in the machine's network."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import own_network  # noqa: E402

own_network.enter()
os.execvp(sys.argv[1], sys.argv[1:])
