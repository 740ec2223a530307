#!/usr/bin/python3
# GStreamer's webrtcbin publishes a test picture (H.264) into the relay by WHIP: one complete
# offer POSTed to api/webrtc?dst=<stream>, the answer applied. Prints "connected" once the peer
# connection is up and keeps sending until its standard input closes. Arguments: port, stream.
import sys
import threading
import urllib.request

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

port, stream = sys.argv[1], sys.argv[2]
Gst.init(None)
pipe = Gst.parse_launch(
    "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! "
    "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! "
    "video/x-h264,profile=constrained-baseline ! rtph264pay config-interval=-1 pt=96 ! "
    "application/x-rtp,media=video,encoding-name=H264,payload=96 ! "
    "webrtcbin name=w bundle-policy=max-bundle")
w = pipe.get_by_name("w")
loop = GLib.MainLoop()
tries = [0]


def post(offer_sdp):
    req = urllib.request.Request(
        f"http://127.0.0.1:{port}/api/webrtc?dst={stream}", data=offer_sdp.encode(),
        headers={"Content-Type": "application/sdp"}, method="POST")
    with urllib.request.urlopen(req, timeout=30) as r:
        if r.status != 201:
            print(f"error=status {r.status}", flush=True)
            return
        answer = r.read().decode()
    _, sdp = GstSdp.SDPMessage.new_from_text(answer)
    desc = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, sdp)
    w.emit("set-remote-description", desc, None)


def on_gathering(element, _):
    if element.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
        text = element.get_property("local-description").sdp.as_text()
        threading.Thread(target=post, args=(text,), daemon=True).start()


def on_offer(promise, _, __):
    reply = promise.get_reply()
    offer = reply.get_value("offer") if reply else None
    if offer is None:
        # An offer asked for before the payloader's caps are known comes back empty: ask again.
        tries[0] += 1
        if tries[0] > 20:
            print(f"error=offer {reply.to_string() if reply else None}", flush=True)
            loop.quit()
        else:
            GLib.timeout_add(100, lambda: (on_negotiation(w), False)[1])
        return
    w.emit("set-local-description", offer, None)


def on_negotiation(element):
    element.emit("create-offer", None, Gst.Promise.new_with_change_func(on_offer, element, None))


def on_state(element, _):
    if element.get_property("connection-state") == GstWebRTC.WebRTCPeerConnectionState.CONNECTED:
        print("connected", flush=True)


w.connect("on-negotiation-needed", on_negotiation)
w.connect("notify::ice-gathering-state", on_gathering)
w.connect("notify::connection-state", on_state)
pipe.set_state(Gst.State.PLAYING)
threading.Thread(target=lambda: (sys.stdin.read(), loop.quit()), daemon=True).start()
loop.run()
pipe.set_state(Gst.State.NULL)
