"""xmlsec's verdict on SAML documents, for the differential fuzz mode.

Usage: xmlsec_oracle.py CERT_PEM. Reads documents from standard input, each as a line
holding its length in bytes followed by the bytes, and answers each with one line:
A (the assertion's enveloped signature verifies), R (it does not), or P (libxml2 does not
read the document, or it has no single assertion with a signature child: nothing to
compare).
"""
import sys

import xmlsec
from lxml import etree

SAML = "urn:oasis:names:tc:SAML:2.0:assertion"
DS = "http://www.w3.org/2000/09/xmldsig#"


def verdict(doc, key):
    parser = etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False)
    try:
        root = etree.fromstring(doc, parser)
    except Exception:
        return "P"
    assertions = list(root.iter(f"{{{SAML}}}Assertion"))
    if len(assertions) != 1:
        return "P"
    signature = assertions[0].find(f"{{{DS}}}Signature")
    if signature is None:
        return "P"
    try:
        xmlsec.tree.add_ids(root, ["ID"])
        ctx = xmlsec.SignatureContext()
        ctx.key = key
        ctx.verify(signature)
    except Exception:
        return "R"
    return "A"


def main():
    key = xmlsec.Key.from_file(sys.argv[1], xmlsec.constants.KeyDataFormatCertPem)
    stdin, stdout = sys.stdin.buffer, sys.stdout
    while True:
        line = stdin.readline()
        if not line:
            return
        doc = stdin.read(int(line))
        stdout.write(verdict(doc, key) + "\n")
        stdout.flush()


if __name__ == "__main__":
    main()
