#!/usr/bin/python3
"""GStreamer's webrtcbin as the WebRTC bench's reference: one MPEG-TS file's H.264 video, paced
by its timestamps, payloaded once and split by a tee to one webrtcbin per viewer.

A viewer POSTs its offer (application/sdp) to the printed address and gets the complete answer
(candidates inside) with 201. Candidates on 127.0.0.1 only. Prints the address once it listens;
runs until SIGTERM or SIGINT.
"""
import http.server
import signal
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("Nice", "0.1")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC, Nice  # noqa: E402

VIDEO = ("application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
         "packetization-mode=(string)1,profile-level-id=(string)42e01f")
MAX_VIEWERS = 64
ANSWER_WAIT_S = 20


class Server:
    def __init__(self, path):
        self.pipe = Gst.parse_launch(
            f"filesrc location={path} ! tsdemux ! h264parse ! clocksync ! "
            "rtph264pay pt=96 config-interval=-1 mtu=1200 ! "
            # webrtcbin matches the answer's profile text exactly: name the one viewers offer.
            "capssetter caps=\"application/x-rtp,profile-level-id=(string)42e01f\" ! "
            "tee name=t allow-not-linked=true t. ! queue ! fakesink sync=false async=false")
        self.tee = self.pipe.get_by_name("t")
        self.viewers = []  # kept for the process's life: webrtcbin and its ICE wrapper
        self.pipe.set_state(Gst.State.PLAYING)

    def answer(self, offer_text):
        """Called on a request thread; the answer SDP or None."""
        done = threading.Event()
        result = {}
        GLib.idle_add(self.add_viewer, offer_text, result, done)
        done.wait(ANSWER_WAIT_S)
        return result.get("sdp")

    def add_viewer(self, offer_text, result, done):
        if len(self.viewers) >= MAX_VIEWERS:
            done.set()
            return False
        ok, sdp = GstSdp.SDPMessage.new_from_text(offer_text)
        if ok != GstSdp.SDPResult.OK or not offer_text.startswith("v=0"):
            done.set()
            return False
        w = Gst.ElementFactory.make("webrtcbin")
        w.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        ice = w.get_property("ice-agent")
        ice.set_property("ice-tcp", False)
        agent = ice.get_property("agent")
        addr = Nice.Address.new()
        addr.set_from_string("127.0.0.1")
        agent.add_local_address(addr)
        q = Gst.ElementFactory.make("queue")
        q.set_property("leaky", 2)  # a slow viewer loses its oldest, never stalls the others
        self.pipe.add(q)
        self.pipe.add(w)
        self.viewers.append((w, ice, agent, q))
        sink = w.request_pad_simple("sink_%u")
        q.get_static_pad("src").link(sink)
        trans = sink.get_property("transceiver")
        trans.set_property("direction", GstWebRTC.WebRTCRTPTransceiverDirection.SENDONLY)
        trans.set_property("codec-preferences", Gst.Caps.from_string(VIDEO))
        w.sync_state_with_parent()
        q.sync_state_with_parent()
        self.tee.request_pad_simple("src_%u").link(q.get_static_pad("sink"))

        def reply():
            if "sdp" not in result:
                desc = w.get_property("local-description")
                result["sdp"] = desc.sdp.as_text() if desc else None
            done.set()
            return False

        def gathering(webrtc, _pspec):
            if webrtc.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
                GLib.idle_add(reply)

        w.connect("notify::ice-gathering-state", gathering)

        def answered(promise, _):
            r = promise.get_reply()
            desc = r.get_value("answer") if r and r.has_field("answer") else None
            if desc is None:
                GLib.idle_add(done.set)
                return
            w.emit("set-local-description", desc, None)
            GLib.timeout_add(5000, reply)  # loopback gathering is quick; never wait unbounded

        def remote_set(_promise, _):
            w.emit("create-answer", None, Gst.Promise.new_with_change_func(answered, None))

        offer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, sdp)
        w.emit("set-remote-description", offer, Gst.Promise.new_with_change_func(remote_set, None))
        return False


def main():
    if len(sys.argv) != 2:
        print("usage: gst_webrtc_server.py FILE.ts", file=sys.stderr)
        return 2
    Gst.init(None)
    server = Server(sys.argv[1])

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            n = int(self.headers.get("Content-Length") or 0)
            if n <= 0 or n > 1 << 16:
                self.send_error(400)
                return
            sdp = server.answer(self.rfile.read(n).decode("utf-8", "replace"))
            if not sdp:
                self.send_error(500)
                return
            body = sdp.encode()
            self.send_response(201)
            self.send_header("Content-Type", "application/sdp")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *_):
            pass

    http_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=http_server.serve_forever, daemon=True).start()
    print(f"http://127.0.0.1:{http_server.server_address[1]}/bench", flush=True)
    loop = GLib.MainLoop()

    def stop(*_):
        GLib.idle_add(loop.quit)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    loop.run()
    server.pipe.set_state(Gst.State.NULL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
