#!/usr/bin/python3
"""GStreamer's RTSP server as the RTSP bench's reference: serves one MPEG-TS file's H.264 video,
paced by its timestamps, as one shared media to every player, at rtsp://127.0.0.1:PORT/bench.

Prints the address once it listens; runs until SIGTERM or SIGINT.
"""
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def main():
    if len(sys.argv) != 2:
        print("usage: gst_server.py FILE.ts", file=sys.stderr)
        return 2
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    server.set_backlog(1024)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(f"( filesrc location={sys.argv[1]} ! tsdemux ! h264parse ! "
                       "rtph264pay name=pay0 pt=96 config-interval=-1 )")
    factory.set_shared(True)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
    server.get_mount_points().add_factory("/bench", factory)
    loop = GLib.MainLoop()
    if server.attach(None) == 0:
        print("gst_server: cannot attach the server", file=sys.stderr)
        return 1
    print(f"rtsp://127.0.0.1:{server.get_bound_port()}/bench", flush=True)

    def stop(*_):
        GLib.idle_add(loop.quit)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
