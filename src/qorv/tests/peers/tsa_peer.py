"""Time-stamping authority peer of the trust tests.

  tsa_peer.py make DIR
      Signer certificates (RSA-2048, P-256, P-384, critical timeStamping EKU) from
      `openssl req`, tokens from `openssl ts -reply`, and hand-built tokens and replies
      (python3-cryptography + python3-asn1crypto) for the faults the reader must refuse.
  tsa_peer.py serve DIR KIND MODE PORTFILE [tls]
      An HTTP TSA on 127.0.0.1 answering POSTs: MODE ok (openssl ts -reply), 202, 404, 503,
      canned:FILE (200 with the file's bytes) or redirect:URL (302). With tls it speaks
      HTTPS with DIR/tls.crt. The chosen port is written to PORTFILE.
"""
import datetime
import hashlib
import http.server
import os
import ssl
import subprocess
import sys
import tempfile

PAYLOAD = hashlib.sha256(b"trust block payload").digest()


def run(*args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


TS_CONFIG = """
[ tsa ]
default_tsa = tsa_config1
[ tsa_config1 ]
serial = {dir}/{kind}.serial
crypto_device = builtin
signer_cert = {dir}/{kind}.crt
signer_key = {dir}/{kind}.key
signer_digest = {digest}
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
clock_precision_digits = 0
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""

KINDS = {
    "rsa": (["-newkey", "rsa:2048"], "sha256"),
    "p256": (["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"], "sha256"),
    "p384": (["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"], "sha384"),
}


def openssl_material(d):
    for kind, (newkey, digest) in KINDS.items():
        run("openssl", "req", "-x509", "-nodes", *newkey, "-keyout", f"{d}/{kind}.key", "-out", f"{d}/{kind}.crt",
            "-days", "30", "-subj", f"/CN=Test TSA {kind}/O=Rudivir Tests",
            "-addext", "extendedKeyUsage=critical,timeStamping", "-addext", "keyUsage=critical,digitalSignature")
        run("openssl", "x509", "-in", f"{d}/{kind}.crt", "-outform", "DER", "-out", f"{d}/{kind}.der")
        with open(f"{d}/{kind}.serial", "w") as f:
            f.write("01\n")
        with open(f"{d}/{kind}.cnf", "w") as f:
            f.write(TS_CONFIG.format(dir=d, kind=kind, digest=digest))
        run("openssl", "ts", "-query", "-sha256", "-digest", PAYLOAD.hex(), "-cert", "-no_nonce",
            "-out", f"{d}/{kind}.tsq")
        reply(d, kind, f"{d}/{kind}.tsq", f"{d}/{kind}.tsr")
        run("openssl", "ts", "-reply", "-in", f"{d}/{kind}.tsr", "-token_out", "-out", f"{d}/{kind}.token")
    with open(f"{d}/rsa.tsr", "rb") as f:
        good = f.read()
    write(f"{d}/trailing.resp", good + b"\x00")


def reply(d, kind, query, out):
    run("openssl", "ts", "-reply", "-config", f"{d}/{kind}.cnf", "-queryfile", query, "-out", out)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def built_material(d):
    from asn1crypto import cms, tsp, x509 as ax509
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    def make_cert(key, eku_critical=True, purposes=(ExtendedKeyUsageOID.TIME_STAMPING,), ski=False):
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Built TSA")])
        now = datetime.datetime(2023, 1, 1)
        b = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
             .serial_number(4242).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650))
             .add_extension(x509.ExtendedKeyUsage(list(purposes)), critical=eku_critical))
        if ski:
            b = b.add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        algorithm = hashes.SHA256()
        return ax509.Certificate.load(b.sign(key, algorithm).public_bytes(serialization.Encoding.DER))

    rsa_key = rsa.generate_private_key(65537, 2048)
    p256_key = ec.generate_private_key(ec.SECP256R1())
    p521_key = ec.generate_private_key(ec.SECP521R1())

    def token(key, cert, gen_time=1700000000, frac=False, imprint_alg="sha256", nonce=None, sig="pkcs1",
              ecdsa_hash="sha256", signers=1, certs="one", sid="serial", bad_signature=False):
        when = datetime.datetime.fromtimestamp(gen_time, datetime.timezone.utc)
        if frac:
            when = when.replace(microsecond=500000)
        imprint = PAYLOAD if imprint_alg == "sha256" else hashlib.sha384(b"trust block payload").digest()
        info = {"version": "v1", "policy": "1.2.3.4.1",
                "message_imprint": {"hash_algorithm": {"algorithm": imprint_alg}, "hashed_message": imprint},
                "serial_number": 7, "gen_time": when}
        if nonce is not None:
            info["nonce"] = nonce
        tst = tsp.TSTInfo(info)
        econtent = tst.dump()
        attrs = cms.CMSAttributes([
            {"type": "content_type", "values": ["tst_info"]},
            {"type": "message_digest", "values": [hashlib.sha256(econtent).digest()]},
        ])
        signed = attrs.dump()

        def signer_info(k):
            if sig == "pss":
                s = k.sign(signed, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
                alg = {"algorithm": "rsassa_pss", "parameters": {
                    "hash_algorithm": {"algorithm": "sha256"},
                    "mask_gen_algorithm": {"algorithm": "mgf1", "parameters": {"algorithm": "sha256"}},
                    "salt_length": 32, "trailer_field": "trailer_field_bc"}}
            elif sig == "ecdsa":
                h = {"sha256": hashes.SHA256(), "sha384": hashes.SHA384(), "sha512": hashes.SHA512()}[ecdsa_hash]
                s = k.sign(signed, ec.ECDSA(h))
                alg = {"algorithm": ecdsa_hash + "_ecdsa"}
            else:
                s = k.sign(signed, padding.PKCS1v15(), hashes.SHA256())
                alg = {"algorithm": "sha256_rsa"}
            if bad_signature:
                s = s[:-1] + bytes([s[-1] ^ 1])
            if sid == "ski":
                ident = cms.SignerIdentifier({"subject_key_identifier": cert.key_identifier_value.native})
            else:
                ident = cms.SignerIdentifier({"issuer_and_serial_number": {
                    "issuer": cert.issuer, "serial_number": cert.serial_number}})
            return {"version": "v1" if sid == "serial" else "v3", "sid": ident,
                    "digest_algorithm": {"algorithm": "sha256"}, "signed_attrs": attrs,
                    "signature_algorithm": alg, "signature": s}

        infos = [signer_info(key) for _ in range(signers)]
        sd = {"version": "v3", "digest_algorithms": [{"algorithm": "sha256"}],
              "encap_content_info": {"content_type": "tst_info", "content": tst},
              "signer_infos": infos}
        if certs == "one":
            sd["certificates"] = [cert]
        elif certs == "empty":
            sd["certificates"] = []
        return cms.ContentInfo({"content_type": "signed_data", "content": cms.SignedData(sd)}).dump()

    rsa_cert = make_cert(rsa_key)
    p256_cert = make_cert(p256_key, ski=True)
    write(f"{d}/built.der", rsa_cert.dump())
    write(f"{d}/built.token", token(rsa_key, rsa_cert))
    write(f"{d}/late.token", token(rsa_key, rsa_cert, gen_time=1700000301))
    write(f"{d}/frac.token", token(rsa_key, rsa_cert, frac=True))
    write(f"{d}/sha384_imprint.token", token(rsa_key, rsa_cert, imprint_alg="sha384"))
    write(f"{d}/nonce8.token", token(rsa_key, rsa_cert, nonce=8))
    write(f"{d}/big_nonce.token", token(rsa_key, rsa_cert, nonce=2**64 - 1))
    write(f"{d}/no_signer.token", token(rsa_key, rsa_cert, signers=0))
    write(f"{d}/no_certs.token", token(rsa_key, rsa_cert, certs="none"))
    write(f"{d}/empty_certs.token", token(rsa_key, rsa_cert, certs="empty"))
    write(f"{d}/bad_signature.token", token(rsa_key, rsa_cert, bad_signature=True))
    write(f"{d}/pss.token", token(rsa_key, rsa_cert, sig="pss"))
    write(f"{d}/two_signers.token", token(p256_key, p256_cert, sig="ecdsa", signers=2))
    write(f"{d}/p256_sha384.token", token(p256_key, p256_cert, sig="ecdsa", ecdsa_hash="sha384"))
    write(f"{d}/ski.token", token(p256_key, p256_cert, sig="ecdsa", sid="ski"))
    write(f"{d}/p521.token", token(p521_key, make_cert(p521_key), sig="ecdsa", ecdsa_hash="sha512"))
    write(f"{d}/eku_noncritical.token", token(rsa_key, make_cert(rsa_key, eku_critical=False)))
    write(f"{d}/eku_server_only.token",
          token(rsa_key, make_cert(rsa_key, purposes=(ExtendedKeyUsageOID.SERVER_AUTH,))))
    write(f"{d}/eku_two.token", token(rsa_key, make_cert(
        rsa_key, purposes=(ExtendedKeyUsageOID.SERVER_AUTH, ExtendedKeyUsageOID.TIME_STAMPING))))
    write(f"{d}/trailing.token", token(rsa_key, rsa_cert) + b"\x00")
    # A signer certificate claiming an 8192-bit RSA key (no such key is needed: the reader
    # refuses the modulus before any signature is checked).
    from asn1crypto import core, keys
    oversized = ax509.Certificate.load(rsa_cert.dump())
    oversized["tbs_certificate"]["subject_public_key_info"] = keys.PublicKeyInfo({
        "algorithm": {"algorithm": "rsa", "parameters": core.Null()},
        "public_key": keys.RSAPublicKey({"modulus": (1 << 8191) | 0xFFFF, "public_exponent": 65537})})
    oversized = ax509.Certificate.load(oversized.dump(force=True))
    write(f"{d}/rsa8192.token", token(rsa_key, oversized))

    status = tsp.PKIStatusInfo

    def resp(*parts):  # TimeStampResp ::= SEQUENCE { status, timeStampToken OPTIONAL }
        body = b"".join(parts)
        n = len(body)
        length = bytes([n]) if n < 0x80 else bytes([0x82, n >> 8, n & 0xFF])
        return b"\x30" + length + body

    write(f"{d}/status2.resp", resp(status(
        {"status": "rejection", "status_string": ["unsupported algorithm", "see policy"]}).dump()))
    write(f"{d}/status2_bare.resp", resp(status({"status": "rejection"}).dump()))
    write(f"{d}/status0_empty.resp", resp(status({"status": "granted"}).dump()))
    with open(f"{d}/built.token", "rb") as f:
        body = f.read()
    write(f"{d}/status1.resp", resp(status({"status": "granted_with_mods"}).dump(), body))

    # The TLS server's own certificate for 127.0.0.1.
    import ipaddress
    tls_key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.utcnow() - datetime.timedelta(days=1)
    tls_cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(tls_key.public_key())
                .serial_number(1).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=30))
                .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                               critical=False)
                .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                .sign(tls_key, hashes.SHA256()))
    write(f"{d}/tls.crt", tls_cert.public_bytes(serialization.Encoding.PEM))
    write(f"{d}/tls.key", tls_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                serialization.NoEncryption()))


def serve(d, kind, mode, portfile, tls):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, code, body=b"", headers=()):
            self.send_response(code)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if mode in ("404", "503"):
                self.answer(int(mode), b"not a reply")
            elif mode.startswith("redirect:"):
                self.answer(302, b"", [("Location", mode[len("redirect:"):])])
            elif mode.startswith("canned:"):
                with open(mode[len("canned:"):], "rb") as f:
                    self.answer(200, f.read())
            else:
                with tempfile.TemporaryDirectory() as tmp:
                    write(f"{tmp}/q", query)
                    reply(d, kind, f"{tmp}/q", f"{tmp}/r")
                    with open(f"{tmp}/r", "rb") as f:
                        self.answer(202 if mode == "202" else 200, f.read())

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(f"{d}/tls.crt", f"{d}/tls.key")
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(portfile + ".tmp", portfile)
    server.serve_forever()


def main():
    if sys.argv[1] == "make":
        d = os.path.abspath(sys.argv[2])
        openssl_material(d)
        built_material(d)
    elif sys.argv[1] == "serve":
        serve(os.path.abspath(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5],
              len(sys.argv) > 6 and sys.argv[6] == "tls")


if __name__ == "__main__":
    main()
