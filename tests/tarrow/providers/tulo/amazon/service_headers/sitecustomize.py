"""Makes the recognisers' shared WebSocket stand-in answer handshakes the way
the streaming transcription service does: with a request id header,
"request-N" for the stand-in's connection N.

Python loads this module by itself when its folder is on PYTHONPATH; the
recogniser's tests put it there while they run the stand-in. Other scripts
run meanwhile are left alone.
"""
import os
import sys

if os.path.basename(sys.argv[0] if sys.argv else "") == "fake_ws_server.py":
    from websockets.legacy import server as _server

    _original_init = _server.WebSocketServerProtocol.__init__

    def _init(self, *args, **kwargs):
        _original_init(self, *args, **kwargs)
        # Called once the request has been read and numbered.
        self.extra_headers = lambda path, headers: [
            ("x-amzn-request-id", "request-%d" % getattr(self, "conn_no", 0))]

    _server.WebSocketServerProtocol.__init__ = _init
