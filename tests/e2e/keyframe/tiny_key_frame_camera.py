#!/usr/bin/python3
"""A camera whose whole stream is one tiny key frame: GStreamer's RTSP server sends a 16x16
picture, SPS, PPS and IDR slice aggregated into one marked STAP-A of a few dozen bytes
(rtph264pay aggregate-mode=zero-latency), then nothing more. Prints its URL
(rtsp://127.0.0.1:PORT/cam) once it listens; runs until it is signalled (its standard input
may be /dev/null, so reading it tells nothing).
Run with Debian's python3 (it needs python3-gi)."""
import signal

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

Gst.init(None)
server = GstRtspServer.RTSPServer.new()
server.set_address("127.0.0.1")
server.set_service("0")
factory = GstRtspServer.RTSPMediaFactory.new()
factory.set_launch(
    "( videotestsrc num-buffers=1 pattern=black ! video/x-raw,width=16,height=16,framerate=5/1 ! "
    "openh264enc ! h264parse config-interval=-1 ! "
    "rtph264pay name=pay0 pt=96 aggregate-mode=zero-latency )")
server.get_mount_points().add_factory("/cam", factory)
server.attach(None)
print("rtsp://127.0.0.1:%d/cam" % server.get_bound_port(), flush=True)
loop = GLib.MainLoop()
for sig in (signal.SIGTERM, signal.SIGINT):
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
loop.run()
