#!/usr/bin/python3
"""Signs requests with botocore's own SigV4 signers at a frozen clock, as an
independent check of the engine's signing.

Reads one JSON object on standard input and writes one on standard output.
  {"mode": "query", "time": unix seconds, "access": ..., "secret": ...,
   "token": ... (optional), "region": ..., "host": ..., "port": n,
   "language": ..., "vocabulary": ...}
     -> {"url": the pre-signed streaming URL}
  {"mode": "header", "time": ..., "access", "secret", "token" (optional),
   "region", "host", "target": ..., "body": ...}
     -> {"authorization": ..., "amz_date": ..., "security_token": the
         X-Amz-Security-Token header, "" without a token}
  {"mode": "verify-url", "url": ..., "secret": ..., "region": ...}
     -> {"ok": bool, "expected": botocore's signature, "got": the URL's}
     The URL is signed again at its own X-Amz-Date with the key id of its
     credential, the session token it carries (if any) and its stream
     parameters.
"""
import datetime
import json
import sys
import types
import urllib.parse

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def freeze_clock(when):
    class Frozen(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return when

        @classmethod
        def now(cls, tz=None):
            return when.replace(tzinfo=datetime.timezone.utc) if tz else when

    botocore.auth.datetime = types.SimpleNamespace(
        datetime=Frozen, timedelta=datetime.timedelta, timezone=datetime.timezone)
    if hasattr(botocore.auth, "get_current_datetime"):
        botocore.auth.get_current_datetime = lambda *a, **k: when


def from_unix(seconds):
    return datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)


def presign(access, secret, region, url_without_auth, token=None):
    request = AWSRequest(method="GET", url=url_without_auth)
    botocore.auth.SigV4QueryAuth(Credentials(access, secret, token or None), "transcribe", region,
                                 expires=300).add_auth(request)
    return request.url


def stream_url(host, port, params):
    netloc = host if port == 443 else "%s:%d" % (host, port)
    return "https://%s/stream-transcription-websocket?%s" % (netloc, urllib.parse.urlencode(params))


def query(req):
    freeze_clock(from_unix(req["time"]))
    params = [("language-code", req["language"]), ("media-encoding", "pcm"), ("sample-rate", "16000")]
    if req.get("vocabulary"):
        params.append(("vocabulary-name", req["vocabulary"]))
    return {"url": presign(req["access"], req["secret"], req["region"],
                           stream_url(req["host"], req["port"], params), req.get("token"))}


def header(req):
    freeze_clock(from_unix(req["time"]))
    request = AWSRequest(method="POST", url="https://%s/" % req["host"], data=req["body"].encode(),
                         headers={"Content-Type": "application/x-amz-json-1.1",
                                  "X-Amz-Target": req["target"]})
    botocore.auth.SigV4Auth(Credentials(req["access"], req["secret"], req.get("token") or None), "rekognition",
                            req["region"]).add_auth(request)
    return {"authorization": request.headers["Authorization"], "amz_date": request.headers["X-Amz-Date"],
            "security_token": request.headers.get("X-Amz-Security-Token", "")}


def verify_url(req):
    parts = urllib.parse.urlsplit(req["url"])
    fields = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
    values = dict(fields)
    when = datetime.datetime.strptime(values["X-Amz-Date"], "%Y%m%dT%H%M%SZ")
    freeze_clock(when)
    access = values["X-Amz-Credential"].split("/")[0]
    params = [(k, v) for k, v in fields if not k.startswith("X-Amz-")]
    signed = presign(access, req["secret"], req["region"],
                     stream_url(parts.hostname, parts.port or 443, params), values.get("X-Amz-Security-Token"))
    expected = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(signed).query))
    same_fields = all(expected.get(k) == values.get(k) for k in expected if k != "X-Amz-Signature")
    return {"ok": same_fields and expected["X-Amz-Signature"] == values.get("X-Amz-Signature"),
            "expected": expected["X-Amz-Signature"], "got": values.get("X-Amz-Signature", "")}


def main():
    req = json.load(sys.stdin)
    mode = {"query": query, "header": header, "verify-url": verify_url}[req["mode"]]
    json.dump(mode(req), sys.stdout)


if __name__ == "__main__":
    main()
