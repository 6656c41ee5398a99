"""Signs one request with botocore's SigV4Auth and prints the headers it added.

Input (stdin, JSON): method, url, headers (object), body, region, service,
access_key, secret_key, session_token (or null).
"""
import json
import sys

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

spec = json.load(sys.stdin)
request = AWSRequest(method=spec["method"], url=spec["url"], data=spec["body"].encode(), headers=spec["headers"])
credentials = Credentials(spec["access_key"], spec["secret_key"], spec["session_token"])
SigV4Auth(credentials, spec["service"], spec["region"]).add_auth(request)
print(json.dumps({
    "x-amz-date": request.headers["X-Amz-Date"],
    "authorization": request.headers["Authorization"],
    "x-amz-security-token": request.headers.get("X-Amz-Security-Token"),
}))
