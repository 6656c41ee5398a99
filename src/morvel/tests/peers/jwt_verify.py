"""Verifies an RS256 assertion with PyJWT and prints its header and claims.

Arguments: the public key PEM file, the assertion file, the expected audience.
"""
import json
import sys

import jwt

key = open(sys.argv[1]).read()
token = open(sys.argv[2]).read().strip()
claims = jwt.decode(token, key, algorithms=["RS256"], audience=sys.argv[3])
print(json.dumps({"header": jwt.get_unverified_header(token), "claims": claims}))
