"""Runs a command while the machine's own 127.0.0.1:<port> is taken, as it is when another test run
or a developer's server holds it: `port_taken.py <port> <command...>`. A test that keeps to a
network namespace of its own passes regardless; one that reaches for the machine's port fails.
When the port is already held by someone else, that is the same condition and the command just
runs."""
import socket
import subprocess
import sys


def main():
    port = int(sys.argv[1])
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        holder.bind(("127.0.0.1", port))
        holder.listen(1)
    except OSError:
        holder.close()
        holder = None
    try:
        return subprocess.call(sys.argv[2:])
    finally:
        if holder is not None:
            holder.close()


if __name__ == "__main__":
    sys.exit(main())
