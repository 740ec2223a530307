#!/usr/bin/python3
"""Plays an RTSP address with GStreamer's rtspsrc over interleaved TCP and decodes pictures.

Prints "frames=N width=W height=H" and exits 0 once --frames pictures decoded; exits 1 with the
pipeline's error, or when --timeout seconds pass first.
"""
import argparse
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

DECODERS = {
    "h264": "rtph264depay ! h264parse ! openh264dec",
    "jpeg": "rtpjpegdepay ! jpegdec",
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("--codec", choices=sorted(DECODERS), default="h264")
    ap.add_argument("--frames", type=int, default=10)
    ap.add_argument("--timeout", type=float, default=20)
    args = ap.parse_args()

    Gst.init(None)
    pipeline = Gst.parse_launch(
        f"rtspsrc location={args.url} protocols=tcp latency=0 ! {DECODERS[args.codec]} ! "
        "videoconvert ! video/x-raw,format=I420 ! appsink name=sink sync=false max-buffers=4 drop=true")
    sink = pipeline.get_by_name("sink")
    pipeline.set_state(Gst.State.PLAYING)
    bus = pipeline.get_bus()
    frames, width, height = 0, 0, 0
    deadline = Gst.util_get_timestamp() + int(args.timeout * Gst.SECOND)
    code = 1
    while Gst.util_get_timestamp() < deadline:
        msg = bus.pop_filtered(Gst.MessageType.ERROR | Gst.MessageType.EOS)
        if msg is not None:
            if msg.type == Gst.MessageType.ERROR:
                err, dbg = msg.parse_error()
                print(f"error: {err.message} ({dbg})", file=sys.stderr)
            else:
                print("error: end of stream", file=sys.stderr)
            break
        sample = sink.emit("try-pull-sample", Gst.SECOND // 10)
        if sample is None:
            continue
        s = sample.get_caps().get_structure(0)
        width, height = s.get_value("width"), s.get_value("height")
        frames += 1
        if frames >= args.frames:
            code = 0
            break
    else:
        print(f"error: {frames} pictures within {args.timeout}s", file=sys.stderr)
    print(f"frames={frames} width={width} height={height}", flush=True)
    pipeline.set_state(Gst.State.NULL)
    return code


if __name__ == "__main__":
    sys.exit(main())
