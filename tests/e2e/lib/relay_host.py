"""Starting a relay host program of the WebRTC pull tests and reading back its ports."""
import queue
import re
import subprocess
import threading
import time


def start_relay(host, args, deadline, procs, fail):
    """Runs `host args...`, adds it to `procs` and returns the ports it prints ({"port": n,
    "rtsp": n}); calls `fail` if it reports an error or prints no port before `deadline`."""
    p = subprocess.Popen([host, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    procs.append(p)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l.rstrip('\n')) for l in p.stdout],
                     daemon=True).start()
    ports = {}
    while 'port' not in ports:
        try:
            l = lines.get(timeout=max(0.1, deadline - time.monotonic()))
        except queue.Empty:
            fail('a relay did not start')
        m = re.fullmatch(r'(rtsp|port)=(\d+)', l)
        if m:
            ports[m.group(1)] = int(m.group(2))
        if l.startswith('error='):
            fail('a relay: ' + l)
    return ports
