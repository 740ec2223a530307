"""The two-relay set-up of the WebRTC pull tests: relay A serves "cam", relay B pulls it as
"pull" over WebRTC by the signalling the test names ("http": WHEP-style POST to A's api/webrtc,
"ws": A's WebSocket API). Run as `<test>.py <relay host binary> http|ws`."""
import queue
import re
import subprocess
import sys
import threading
import time


class PullTest:
    def __init__(self, seconds):
        self.host, self.how = sys.argv[1], sys.argv[2]
        self.deadline = time.monotonic() + seconds
        self.procs = []

    def fail(self, what):
        print('FAIL: ' + what)
        self.end()
        sys.exit(1)

    def end(self):
        for p in self.procs:
            p.kill()

    def relay(self, *args):
        """Runs a relay host and returns the ports it prints ({"port": n, "rtsp": n})."""
        p = subprocess.Popen([self.host, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
        self.procs.append(p)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l.rstrip('\n')) for l in p.stdout],
                         daemon=True).start()
        ports = {}
        while 'port' not in ports:
            try:
                l = lines.get(timeout=max(0.1, self.deadline - time.monotonic()))
            except queue.Empty:
                self.fail('a relay did not start')
            m = re.fullmatch(r'(rtsp|port)=(\d+)', l)
            if m:
                ports[m.group(1)] = int(m.group(2))
            if l.startswith('error='):
                self.fail('a relay: ' + l)
        return ports

    def start_pull(self):
        """Starts A and B; returns their ports."""
        a = self.relay()
        source = ('webrtc:http://127.0.0.1:%d/api/webrtc?src=cam' % a['port']
                  if self.how == 'http' else 'webrtc:ws://127.0.0.1:%d/api/ws?src=cam' % a['port'])
        return a, self.relay('pull=' + source)
