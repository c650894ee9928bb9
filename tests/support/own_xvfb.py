"""An X server of a test's own, on a display number no other run on this machine is likely to
take or to have just left.

Xvfb's own choice of a free number (-displayfd alone) starts from 0 every time, so the servers of
tests running side by side, and of the runs before them, keep taking the same few numbers; a
server killed on one of them leaves its socket file behind for the next. Here each process starts
from a number of its own and skips any number with a lock or a socket file."""
import os
import subprocess


def start(*args, first=400, span=400, tries=200):
    """Starts Xvfb with `args`; returns (process, display) once it is ready, display as ":N"."""
    n = first + os.getpid() % span
    for _ in range(tries):
        number = str(n)
        n = first + (n - first + 1) % span
        if os.path.exists("/tmp/.X11-unix/X" + number) or os.path.exists("/tmp/.X%s-lock" % number):
            continue
        read_fd, write_fd = os.pipe()
        server = subprocess.Popen(["Xvfb", ":" + number, "-displayfd", str(write_fd)] + list(args),
                                  pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            ready = f.readline().strip()
        if ready == number:
            return server, ":" + number
        # Taken in the meantime: the server gave up without naming its display.
        server.wait()
    raise RuntimeError("Xvfb did not start on a free display")


def stop(server):
    """Ends the server so that it removes its own socket and lock files."""
    if server.poll() is None:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
