"""Writes signed SAML responses for the verifier tests into a directory.

Keys and certificates come from python3-cryptography; every signature is made by
xmlsec1 from a template, so the verifier is checked against an independent signer.
Usage: saml_fixtures.py OUTDIR
"""
import datetime
import os
import re
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

DS = "http://www.w3.org/2000/09/xmldsig#"
MORE = "http://www.w3.org/2001/04/xmldsig-more#"
EXC = "http://www.w3.org/2001/10/xml-exc-c14n#"
SIG = {
    "rsa-sha256": MORE + "rsa-sha256",
    "rsa-sha384": MORE + "rsa-sha384",
    "rsa-sha512": MORE + "rsa-sha512",
    "ecdsa-sha256": MORE + "ecdsa-sha256",
    "rsa-sha1": DS + "rsa-sha1",
}
DIGEST = {
    "sha256": "http://www.w3.org/2001/04/xmlenc#sha256",
    "sha384": MORE + "sha384",
    "sha512": "http://www.w3.org/2001/04/xmlenc#sha512",
    "sha1": DS + "sha1",
}


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def certificate(key, not_before, not_after):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "idp.test")])
    builder = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
    )
    return builder.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM)


def private_pem(key):
    return key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


SAML = "urn:oasis:names:tc:SAML:2.0:assertion"
ACS = "https://app.example/acs"


def template(method, digest, now, pretty=True, prefix_list=None, in_response_to=None, recipient=ACS,
             confirmation_after=None, conditions=True, issue_instant=None, not_on_or_after=None,
             friendly_name=""):
    nl = "\n" if pretty else ""
    ind = (lambda n: " " * n) if pretty else (lambda n: "")
    inclusive = (
        f'<ec:InclusiveNamespaces xmlns:ec="{EXC}" PrefixList="{prefix_list}"/>' if prefix_list else ""
    )
    signature = (
        f'{ind(4)}<ds:Signature xmlns:ds="{DS}">{nl}'
        f'{ind(6)}<ds:SignedInfo>{nl}'
        f'{ind(8)}<ds:CanonicalizationMethod Algorithm="{EXC}"/>{nl}'
        f'{ind(8)}<ds:SignatureMethod Algorithm="{SIG[method]}"/>{nl}'
        f'{ind(8)}<ds:Reference URI="#_a1">{nl}'
        f'{ind(10)}<ds:Transforms>{nl}'
        f'{ind(12)}<ds:Transform Algorithm="{DS}enveloped-signature"/>{nl}'
        f'{ind(12)}<ds:Transform Algorithm="{EXC}">{inclusive}</ds:Transform>{nl}'
        f'{ind(10)}</ds:Transforms>{nl}'
        f'{ind(10)}<ds:DigestMethod Algorithm="{DIGEST[digest]}"/>{nl}'
        f'{ind(10)}<ds:DigestValue></ds:DigestValue>{nl}'
        f'{ind(8)}</ds:Reference>{nl}'
        f'{ind(6)}</ds:SignedInfo>{nl}'
        f'{ind(6)}<ds:SignatureValue></ds:SignatureValue>{nl}'
        f'{ind(4)}</ds:Signature>{nl}'
    )
    before = iso(now - datetime.timedelta(seconds=60))
    after = not_on_or_after or iso(now + datetime.timedelta(seconds=600))
    issued = issue_instant or iso(now)
    answered = f' InResponseTo="{in_response_to}"' if in_response_to else ""
    conditions_xml = (
        f'{ind(4)}<saml:Conditions NotBefore="{before}" NotOnOrAfter="{after}">{nl}'
        f"{ind(6)}<saml:AudienceRestriction><saml:Audience>sp-entity</saml:Audience></saml:AudienceRestriction>{nl}"
        f"{ind(4)}</saml:Conditions>{nl}"
    ) if conditions else ""
    return (
        f'<?xml version="1.0" encoding="UTF-8"?>{nl}'
        f'<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" '
        f'xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" xmlns:xs="http://www.w3.org/2001/XMLSchema" '
        f'ID="_r1" Version="2.0" IssueInstant="{issued}" Destination="{ACS}"{answered}>{nl}'
        f'{ind(2)}<saml:Issuer>https://idp.test</saml:Issuer>{nl}'
        f'{ind(2)}<samlp:Status><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/>'
        f"</samlp:Status>{nl}"
        f'{ind(2)}<saml:Assertion ID="_a1" Version="2.0" IssueInstant="{issued}">{nl}'
        f'{ind(4)}<saml:Issuer>https://idp.test</saml:Issuer>{nl}'
        f"{signature}"
        f'{ind(4)}<saml:Subject><saml:NameID Format="urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress">'
        f"alice@example.com</saml:NameID>"
        f'<saml:SubjectConfirmation Method="urn:oasis:names:tc:SAML:2.0:cm:bearer">'
        f'<saml:SubjectConfirmationData Recipient="{recipient}" NotOnOrAfter="{confirmation_after or after}"'
        f"{answered}/></saml:SubjectConfirmation></saml:Subject>{nl}"
        f"{conditions_xml}"
        f'{ind(4)}<saml:AuthnStatement AuthnInstant="{issued}" SessionIndex="sess-9"/>{nl}'
        f"{ind(4)}<saml:AttributeStatement>{nl}"
        f'{ind(6)}<saml:Attribute Name="email"{friendly_name}><saml:AttributeValue>alice@example.com'
        f"</saml:AttributeValue></saml:Attribute>{nl}"
        f'{ind(6)}<saml:Attribute Name="groups"><saml:AttributeValue>admins</saml:AttributeValue>'
        f"<saml:AttributeValue>ops &amp; dev</saml:AttributeValue></saml:Attribute>{nl}"
        f"{ind(4)}</saml:AttributeStatement>{nl}"
        f"{ind(4)}<saml:AttributeStatement>{nl}"
        f'{ind(6)}<saml:Attribute Name="groups"><saml:AttributeValue xmlns:xsi="http://www.w3.org/2001/'
        f'XMLSchema-instance" xsi:type="xs:string">audit</saml:AttributeValue></saml:Attribute>{nl}'
        f"{ind(4)}</saml:AttributeStatement>{nl}"
        f"{ind(2)}</saml:Assertion>{nl}"
        f"</samlp:Response>{nl}"
    )


def sign(out, name, key_path, tmpl):
    tmpl_path = os.path.join(out, name + ".tmpl.xml")
    signed_path = os.path.join(out, name + ".xml")
    write(tmpl_path, tmpl.encode())
    subprocess.run(
        ["xmlsec1", "--sign", "--privkey-pem", key_path,
         "--id-attr:ID", "urn:oasis:names:tc:SAML:2.0:assertion:Assertion",
         "--output", signed_path, tmpl_path],
        check=True, capture_output=True)


def rewrite(out, name, change):
    path = os.path.join(out, name + ".xml")
    with open(path, "rb") as f:
        doc = f.read().decode()
    write(path, change(doc).encode())


def default_namespace(tmpl):
    """The assertion written in the default namespace instead of the saml prefix."""
    start = tmpl.index("<saml:Assertion")
    end = tmpl.index("</saml:Assertion>") + len("</saml:Assertion>")
    body = tmpl[start:end].replace("<saml:", "<").replace("</saml:", "</")
    body = body.replace("<Assertion ", f'<Assertion xmlns="{SAML}" ', 1)
    return tmpl[:start] + body + tmpl[end:]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    day = datetime.timedelta(days=1)
    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ec_key = ec.generate_private_key(ec.SECP256R1())
    write(os.path.join(out, "rsa_key.pem"), private_pem(rsa_key))
    write(os.path.join(out, "ec_key.pem"), private_pem(ec_key))
    write(os.path.join(out, "rsa_cert.pem"), certificate(rsa_key, now - day, now + 365 * day))
    write(os.path.join(out, "ec_cert.pem"), certificate(ec_key, now - day, now + 365 * day))
    write(os.path.join(out, "rsa_expired_cert.pem"),
          certificate(rsa_key, now - 30 * day, now - datetime.timedelta(seconds=1)))
    rsa_path = os.path.join(out, "rsa_key.pem")
    ec_path = os.path.join(out, "ec_key.pem")
    sign(out, "rsa_sha256", rsa_path, template("rsa-sha256", "sha256", now))
    sign(out, "rsa_sha384", rsa_path, template("rsa-sha384", "sha384", now))
    sign(out, "rsa_sha512", rsa_path, template("rsa-sha512", "sha512", now))
    sign(out, "ecdsa_sha256", ec_path, template("ecdsa-sha256", "sha256", now))
    sign(out, "compact", rsa_path, template("rsa-sha256", "sha256", now, pretty=False))
    sign(out, "prefix_list", rsa_path, template("rsa-sha256", "sha256", now, prefix_list="xs #default"))
    sign(out, "rsa_sha1", rsa_path, template("rsa-sha1", "sha256", now))
    sign(out, "digest_sha1", rsa_path, template("rsa-sha256", "sha1", now))
    # Namespace variants, signed as they stand.
    sign(out, "default_ns", rsa_path, default_namespace(template("rsa-sha256", "sha256", now)))
    sign(out, "two_prefixes", rsa_path, template("rsa-sha256", "sha256", now).replace(
        "<saml:Conditions ", f'<saml2:Conditions xmlns:saml2="{SAML}" ').replace(
        "</saml:Conditions>", "</saml2:Conditions>"))
    sign(out, "xml_lang", rsa_path, template("rsa-sha256", "sha256", now).replace(
        "<saml:Issuer>https://idp.test</saml:Issuer>\n    <ds:Signature",
        '<saml:Issuer xml:lang="en">https://idp.test</saml:Issuer>\n    <ds:Signature'))
    # Line ends as a Windows identity provider writes them; xmlsec1 writes LF, so the CR LF
    # (and a line break inside an attribute value) go back in after signing.
    sign(out, "crlf", rsa_path, template("rsa-sha256", "sha256", now, friendly_name=' FriendlyName="E   mail"'))
    rewrite(out, "crlf", lambda d: d.replace("\n", "\r\n").replace("E   mail", "E\r\n\t mail"))
    # Bearer confirmation and lifetime variants for the handler.
    minute = datetime.timedelta(minutes=1)
    sign(out, "answered", rsa_path, template("rsa-sha256", "sha256", now, in_response_to="_req-fixture"))
    sign(out, "other_recipient", rsa_path,
         template("rsa-sha256", "sha256", now, recipient="https://other.example/acs"))
    sign(out, "bearer_expired", rsa_path,
         template("rsa-sha256", "sha256", now, confirmation_after=iso(now - 10 * minute)))
    sign(out, "no_conditions", rsa_path, template("rsa-sha256", "sha256", now, conditions=False))
    sign(out, "no_conditions_old", rsa_path,
         template("rsa-sha256", "sha256", now, conditions=False, issue_instant=iso(now - 60 * minute)))
    sign(out, "expired_for_other_sp", rsa_path, template(
        "rsa-sha256", "sha256", now, not_on_or_after="2000-01-01T00:00:00Z",
        confirmation_after=iso(now + 10 * minute)).replace(
        "<saml:Audience>sp-entity</saml:Audience>", "<saml:Audience>other-sp</saml:Audience>"))
    # The same response without a signature, for other signers.
    write(os.path.join(out, "unsigned.xml"), re.sub(r"\s*<ds:Signature.*?</ds:Signature>", "",
                                                     template("rsa-sha256", "sha256", now), flags=re.S).encode())
    # An ECDSA signature under a method that names RSA: made by hand below from the
    # good ECDSA document, so only the method URI differs.
    with open(os.path.join(out, "ecdsa_sha256.xml")) as f:
        doc = f.read()
    write(os.path.join(out, "ecdsa_as_rsa.xml"), doc.replace(SIG["ecdsa-sha256"], SIG["rsa-sha256"]).encode())


if __name__ == "__main__":
    main()
