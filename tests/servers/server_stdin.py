"""What the test servers share: --exit-with-stdin."""
import os
import sys
import threading


def exit_when_stdin_closes():
    """Ends the process when its standard input closes, so that a test program that dies
    takes its server with it."""
    def watch():
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()
