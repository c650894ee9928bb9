"""Runs a test script in a network namespace of its own, so the fixed loopback port the local
build talks to (127.0.0.1:8787) is this run's alone and no test of another run on the machine can
hold it or answer on it. The script calls enter() first: it starts itself again under
`unshare --net` (with a user namespace when not root), brings the namespace's loopback up and
goes on there. Where namespaces are not available it goes on in the machine's network, holding a
lock that every run of these tests on the machine takes for the port."""
import fcntl
import os
import socket
import struct
import subprocess
import sys
import tempfile

_MARK = "LM_TEST_OWN_NETWORK"
_SIOCGIFFLAGS = 0x8913
_SIOCSIFFLAGS = 0x8914
_IFF_UP = 0x1
_port_lock = None


def _loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(s, _SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, _SIOCSIFFLAGS, struct.pack("16sH14s", b"lo", flags | _IFF_UP, b""))


def enter():
    if os.environ.get(_MARK) == "1":
        _loopback_up()
        return
    if os.environ.get(_MARK) == "0":
        return
    unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--net", "--map-root-user"]
    env = dict(os.environ, **{_MARK: "1"})
    probe = subprocess.run(unshare + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        print("own_network: no network namespace here; using the machine's loopback",
              file=sys.stderr)
        os.environ[_MARK] = "0"
        global _port_lock
        _port_lock = open(os.path.join(tempfile.gettempdir(), "lm-test-127.0.0.1-8787.lock"), "w")
        fcntl.flock(_port_lock, fcntl.LOCK_EX)
        return
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvpe(unshare[0], unshare + [sys.executable] + sys.argv, env)
