"""A child's output stream read to its end on a thread of its own, so a test can wait for lines as
they come instead of sleeping a fixed time."""
import threading


class StreamReader:
    def __init__(self, stream):
        self._text = ""
        self._ended = False
        self._changed = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            with self._changed:
                self._text += line
                self._changed.notify_all()
        with self._changed:
            self._ended = True
            self._changed.notify_all()

    def wait_for(self, needles, timeout):
        """Waits until every needle was read, the stream ended, or `timeout` seconds passed."""
        with self._changed:
            self._changed.wait_for(
                lambda: self._ended or all(n in self._text for n in needles), timeout)

    def finish(self, timeout=20):
        """What the stream held, once it has ended (or `timeout` seconds passed)."""
        self._thread.join(timeout)
        with self._changed:
            return self._text
