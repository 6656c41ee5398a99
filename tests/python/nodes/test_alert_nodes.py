"""Alert nodes run through workflows against receivers on 127.0.0.1: exact payloads,
scripted retries, refused redirects, egress checks, and e-mail over STARTTLS with AUTH."""

import email
import logging
import email.policy
import re
import time

import pytest

from alert_receivers import SmtpReceiver, WebhookReceiver
from serving import closed_port
from node_helpers import build_error, error_of, loopback_host_name, run_one, workflow

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


@pytest.fixture(scope="module")
def hook():
    r = WebhookReceiver()
    yield r
    r.close()


@pytest.fixture(autouse=True)
def fresh(hook):
    hook.reset()


def send(registry, runtime, node, inputs, config=None):
    before = int(time.time())
    out = run_one(registry, runtime, node, config, inputs)
    assert UUID.match(out["alert_id"])
    assert before <= out["timestamp"] <= int(time.time())
    return out


# ---------------------------------------------------------------------------------
# payloads

def test_slack_payload(registry, runtime, hook):
    out = send(registry, runtime, "SlackAlertNode", {
        "webhook_url": hook.url(), "message": "disk *full*", "severity": "error", "channel": "#ops",
        "metadata": {"count": 3, "host": "db1", "ok": True, "ratio": 0.5, "note": None, "tags": ["a"], "whole": 3.0}})
    assert (out["sent"], out["response_status"]) == (True, 200)
    (request,) = hook.received
    assert request["headers"]["content-type"] == "application/json"
    assert request["body"] == (
        b'{"attachments":[{"blocks":[{"text":{"text":":x: Alert: ERROR","type":"plain_text"},"type":"header"},'
        b'{"text":{"text":"disk *full*","type":"mrkdwn"},"type":"section"},'
        b'{"fields":[{"text":"*count:* 3","type":"mrkdwn"},{"text":"*host:* db1","type":"mrkdwn"},'
        b'{"text":"*ok:* true","type":"mrkdwn"},{"text":"*ratio:* 0.5","type":"mrkdwn"},'
        b'{"text":"*whole:* 3","type":"mrkdwn"}],"type":"section"}],"color":"#E74C3C"}],"channel":"#ops"}')


@pytest.mark.parametrize("severity, colour, header", [
    ("critical", "#FF0000", ":rotating_light: Alert: CRITICAL"),
    ("warning", "#F39C12", ":warning: Alert: WARNING"),
    ("ERROR", "#2ECC71", ":information_source: Alert: ERROR"),
    (7, "#2ECC71", ":information_source: Alert: INFO"),
])
def test_slack_severity_styles(registry, runtime, hook, severity, colour, header):
    send(registry, runtime, "SlackAlertNode", {"webhook_url": hook.url(), "message": "m", "severity": severity,
                                               "metadata": "not an object", "channel": 5})
    (payload,) = hook.payloads()
    attachment = payload["attachments"][0]
    assert attachment["color"] == colour
    assert attachment["blocks"][0]["text"]["text"] == header
    assert len(attachment["blocks"]) == 2 and "channel" not in payload


def test_teams_payload(registry, runtime, hook):
    for channel in ("#ops", None):
        inputs = {"webhook_url": hook.url(), "message": "api slow", "severity": "critical",
                  "metadata": {"retries": 2, "service": "api", "gone": None}}
        if channel:
            inputs["channel"] = channel
        send(registry, runtime, "TeamsAlertNode", inputs)
    first, second = hook.received
    assert first["body"] == second["body"]  # the channel changes nothing
    assert first["body"] == (
        '{"attachments":[{"content":{"$schema":"http://adaptivecards.io/schemas/adaptive-card.json",'
        '"body":[{"color":"attention","size":"Large","text":"\U0001F6A8 Alert: CRITICAL","type":"TextBlock",'
        '"weight":"Bolder"},{"text":"api slow","type":"TextBlock","wrap":true},'
        '{"facts":[{"title":"retries","value":"2"},{"title":"service","value":"api"}],"type":"FactSet"}],'
        '"type":"AdaptiveCard","version":"1.4"},"contentType":"application/vnd.microsoft.card.adaptive"}],'
        '"type":"message"}').encode()
    send(registry, runtime, "TeamsAlertNode", {"webhook_url": hook.url(), "message": "m", "severity": "Warning",
                                               "metadata": {"a": None}})
    body = hook.payloads()[2]["attachments"][0]["content"]["body"]
    assert len(body) == 2
    assert (body[0]["color"], body[0]["text"]) == ("good", "\u2139\ufe0f Alert: WARNING")


def test_discord_payload(registry, runtime, hook):
    send(registry, runtime, "DiscordAlertNode", {"webhook_url": hook.url(), "message": "m", "severity": "warning",
                                                 "metadata": {"zone": "eu", "attempts": 4}})
    send(registry, runtime, "DiscordAlertNode", {"webhook_url": hook.url(), "message": "m", "severity": "critical",
                                                 "title": "Disk full"})
    send(registry, runtime, "DiscordAlertNode", {"webhook_url": hook.url(), "message": "m", "severity": "Error",
                                                 "title": 5})
    first, second, third = [p["embeds"][0] for p in hook.payloads()]
    assert RFC3339.match(first.pop("timestamp"))
    assert first == {"color": 15965202, "description": "m", "title": "Alert: WARNING",
                     "fields": [{"inline": True, "name": "attempts", "value": "4"},
                                {"inline": True, "name": "zone", "value": "eu"}]}
    assert (second["title"], second["color"], second["fields"]) == ("Disk full", 16711680, [])
    assert (third["title"], third["color"]) == ("Alert: ERROR", 3066993)
    body = hook.received[0]["body"].decode()
    assert body.startswith('{"embeds":[{"color":15965202,"description":"m","fields":[{"inline":true,')


def test_pagerduty_event(registry, runtime, hook):
    config = {"events_url": hook.url("/v2/enqueue")}
    out = send(registry, runtime, "PagerDutyAlertNode", {"routing_key": "R0UT1NG", "summary": "db down"}, config)
    assert (out["sent"], out["response_status"]) == (True, 200)
    event = hook.payloads()[0]
    assert event["dedup_key"] == out["dedup_key"] and UUID.match(out["dedup_key"])
    assert out["dedup_key"] != out["alert_id"]
    assert RFC3339.match(event["payload"].pop("timestamp"))
    assert event == {"dedup_key": out["dedup_key"], "event_action": "trigger", "routing_key": "R0UT1NG",
                     "payload": {"severity": "warning", "source": "rudivir", "summary": "db down"}}
    raw = hook.received[0]["body"].decode()
    assert raw.startswith('{"dedup_key":"') and '"payload":{"severity":"warning","source":"rudivir","summary":"db down"' in raw

    for severity, sent_as in (("Critical", "warning"), ("fatal", "warning"), ("info", "info"), ("critical", "critical")):
        out = send(registry, runtime, "PagerDutyAlertNode", {"routing_key": "k", "summary": "s", "severity": severity,
                                                             "source": 5, "component": "db", "dedup_key": "db-42"},
                   config)
        event = hook.payloads()[-1]
        assert out["dedup_key"] == "db-42" == event["dedup_key"]
        assert (event["payload"]["severity"], event["payload"]["source"], event["payload"]["component"]) == (
            sent_as, "rudivir", "db")


def test_alert_node_forms(registry, runtime):
    metadata = {"count": 3, "host": "db1", "ok": True, "ratio": 0.5}
    out = send(registry, runtime, "AlertNode", {"message": "m", "severity": "error", "metadata": metadata,
                                                "webhook_url": 5})
    assert (out["sent"], out["response_status"]) == (False, 0)
    payload = out["payload"]
    assert payload["alert_id"] == out["alert_id"] and abs(payload.pop("timestamp") - out["timestamp"]) <= 1
    assert payload == {"alert_id": out["alert_id"], "message": "m", "severity": "error",
                       "metadata": {"count": 3, "host": "db1", "ok": True}}
    slack = send(registry, runtime, "AlertNode", {"message": "m", "alert_type": "slack", "metadata": metadata})["payload"]
    blocks = slack["attachments"][0]["blocks"]
    assert slack["attachments"][0]["color"] == "#2ECC71"
    assert blocks[0]["text"]["text"] == ":information_source: Alert: INFO"
    assert [f["text"] for f in blocks[2]["fields"]] == ["*count:* 3", "*host:* db1"]
    discord = send(registry, runtime, "AlertNode", {"message": "m", "alert_type": "discord", "severity": "ERROR",
                                                    "metadata": metadata})["payload"]["embeds"][0]
    assert (discord["title"], discord["color"]) == ("Alert: ERROR", 3066993)
    assert [f["name"] for f in discord["fields"]] == ["count", "host"]
    for other in ("Slack", "email"):
        payload = send(registry, runtime, "AlertNode", {"message": "m", "alert_type": other})["payload"]
        assert set(payload) == {"alert_id", "message", "metadata", "severity", "timestamp"}
    assert error_of(registry, runtime, "AlertNode", None, {"message": 5}) == "missing required input: message"


# ---------------------------------------------------------------------------------
# delivery

def gaps(received):
    times = [r["at"] for r in received]
    return [b - a for a, b in zip(times, times[1:])]


@pytest.mark.parametrize("node, inputs", [
    ("SlackAlertNode", {"message": "m"}), ("TeamsAlertNode", {"message": "m"}),
    ("DiscordAlertNode", {"message": "m"}), ("PagerDutyAlertNode", {"routing_key": "k", "summary": "s"}),
])
def test_chat_delivery_retries(registry, runtime, hook, node, inputs):
    def run(statuses, config=None):
        hook.reset()
        hook.script("/hook", statuses)
        config = dict(config or {})
        node_inputs = dict(inputs)
        if node == "PagerDutyAlertNode":
            config["events_url"] = hook.url()
        else:
            node_inputs["webhook_url"] = hook.url()
        out = run_one(registry, runtime, node, config, node_inputs)
        return out["sent"], out["response_status"], len(hook.received)

    assert run([429, 202]) == (True, 202, 2)
    assert gaps(hook.received)[0] >= 0.09
    assert run([503, 503, 503, 503]) == (False, 503, 4)
    waits = gaps(hook.received)
    # the back-off doubles from 100 ms; the upper bound is loose for loaded machines
    assert all(wait >= want - 0.01 for wait, want in zip(waits, [0.1, 0.2, 0.4])), waits
    assert sum(waits) < 3.0
    assert run([404]) == (False, 404, 1)
    assert run([503], {"max_retries": 0}) == (False, 503, 1)
    assert run([503, 503, 503], {"max_retries": 2.5}) == (True, 200, 4)


def test_alert_node_retries_only_server_errors(registry, runtime, hook):
    hook.script("/hook", [503, 503, 200])
    out = run_one(registry, runtime, "AlertNode", None, {"message": "m", "webhook_url": hook.url()})
    assert (out["sent"], out["response_status"], len(hook.received)) == (True, 200, 3)
    assert hook.payloads()[0] == out["payload"]
    hook.reset()
    hook.script("/hook", [429])
    out = run_one(registry, runtime, "AlertNode", {"max_retries": 5}, {"message": "m", "webhook_url": hook.url()})
    assert (out["sent"], out["response_status"], len(hook.received)) == (False, 429, 1)


def test_refused_redirect_is_not_retried(registry, runtime, hook):
    for node, inputs in (("SlackAlertNode", {"message": "m", "webhook_url": hook.url("/redirect")}),
                         ("AlertNode", {"message": "m", "webhook_url": hook.url("/redirect")})):
        hook.reset()
        out = run_one(registry, runtime, node, None, inputs)
        assert (out["sent"], out["response_status"], len(hook.received)) == (False, 0, 1)


def test_unreachable_receiver_keeps_last_status(registry, runtime):
    with closed_port() as port:
        dead = f"http://127.0.0.1:{port}/hook"
        out = run_one(registry, runtime, "DiscordAlertNode", {"max_retries": 1}, {"webhook_url": dead, "message": "m"})
    assert (out["sent"], out["response_status"]) == (False, 0)


# ---------------------------------------------------------------------------------
# input and creation errors

@pytest.mark.parametrize("node, inputs, message", [
    ("SlackAlertNode", {}, "missing required input: webhook_url"),
    ("SlackAlertNode", {"webhook_url": "ftp://example.com/x"},
     "invalid input 'webhook_url': expected an http or https URL, got scheme 'ftp'"),
    ("TeamsAlertNode", {"webhook_url": "https://example.com/x"}, "missing required input: message"),
    ("DiscordAlertNode", {"webhook_url": 5, "message": "m"}, "missing required input: webhook_url"),
    ("PagerDutyAlertNode", {}, "missing required input: routing_key"),
    ("PagerDutyAlertNode", {"routing_key": "k"}, "missing required input: summary"),
    ("AlertNode", {"message": "m", "webhook_url": "ftp://example.com/"},
     "invalid input 'webhook_url': expected an http or https URL, got scheme 'ftp'"),
])
def test_alert_input_errors(registry, runtime, node, inputs, message):
    assert error_of(registry, runtime, node, None, inputs) == message


@pytest.mark.parametrize("node", ["SlackAlertNode", "TeamsAlertNode", "DiscordAlertNode", "PagerDutyAlertNode",
                                  "AlertNode"])
def test_alert_creation_errors(registry, node):
    assert "invalid input 'max_retries': expected non-negative integer, got -1" in build_error(
        registry, node, {"max_retries": -1})
    text = build_error(registry, node, {"allow_private_targets": "yes", "max_retries": -1})
    assert "invalid input 'allow_private_targets'" in text and text.endswith("got string")


def test_egress_posture(registry, runtime, hook, monkeypatch):
    inputs = {"webhook_url": hook.url(), "message": "m"}
    assert run_one(registry, runtime, "SlackAlertNode", None, inputs)["sent"] is True
    for flag in ("1", "true", "yes", "on", "maybe"):
        monkeypatch.setenv("RUDIVIR_EGRESS_REFUSE_PRIVATE", flag)
        assert "a public destination, or `allow_private_targets: true` on this node" in error_of(
            registry, runtime, "SlackAlertNode", None, inputs)
    assert run_one(registry, runtime, "SlackAlertNode", {"allow_private_targets": True}, inputs)["sent"] is True
    assert "events_url" in build_error(registry, "PagerDutyAlertNode", {"events_url": hook.url()})
    out = run_one(registry, runtime, "PagerDutyAlertNode", {"events_url": hook.url(), "allow_private_targets": True},
                  {"routing_key": "k", "summary": "s"})
    assert out["sent"] is True
    monkeypatch.delenv("RUDIVIR_EGRESS_REFUSE_PRIVATE")
    assert "invalid input 'events_url'" in build_error(registry, "PagerDutyAlertNode", {"events_url": ""})
    # an endpoint of another kind falls back to the public default (built, never run here)
    workflow(registry, "PagerDutyAlertNode", {"events_url": 5})


def test_webhook_names_are_judged_at_connect_time(registry, runtime, hook, monkeypatch):
    name = loopback_host_name()
    monkeypatch.setenv("RUDIVIR_EGRESS_REFUSE_PRIVATE", "1")
    url = f"http://{name}:{hook.httpd.server_port}/hook"
    for node in ("SlackAlertNode", "AlertNode"):
        out = run_one(registry, runtime, node, {"max_retries": 0}, {"webhook_url": url, "message": "m"})
        assert (out["sent"], out["response_status"]) == (False, 0)
    assert hook.received == []
    out = run_one(registry, runtime, "SlackAlertNode", {"allow_private_targets": True}, {"webhook_url": url, "message": "m"})
    assert out["sent"] is True


# ---------------------------------------------------------------------------------
# EmailAlertNode

@pytest.fixture
def smtp(tmp_path, monkeypatch):
    server = SmtpReceiver(tmp_path)
    monkeypatch.setenv("RUDIVIR_SMTP_CA_FILE", server.ca_file)
    yield server
    server.close()


def mail_inputs(smtp, **extra):
    inputs = {"smtp_host": "127.0.0.1", "smtp_port": smtp.port, "smtp_username": SmtpReceiver.USER,
              "smtp_password": SmtpReceiver.PASSWORD, "from_address": "Alert Bot <alerts@example.com>",
              "to_address": "oncall@example.org", "subject": "Disk full", "body": "The disk is full.\nAct now."}
    inputs.update(extra)
    return inputs


def test_email_delivered_over_starttls_with_auth(registry, runtime, smtp):
    out = send(registry, runtime, "EmailAlertNode", mail_inputs(smtp))
    assert out["sent"] is True
    assert out["message_id"] == "2.0.0 queued as Q1"
    (message,) = smtp.messages
    assert message["tls"] is True
    assert (message["from"], message["to"]) == ("alerts@example.com", ["oncall@example.org"])
    assert smtp.logins == [("PLAIN", True)]
    parsed = email.message_from_bytes(message["data"], policy=email.policy.default)
    assert parsed["Subject"] == "Disk full"
    assert parsed["From"].addresses[0].display_name == "Alert Bot"
    assert parsed["To"] == "oncall@example.org"
    assert parsed["Date"] is not None
    assert parsed.get_content_type() == "text/plain" and parsed.get_content_charset() == "utf-8"
    assert parsed.get_content().replace("\r\n", "\n") == "The disk is full.\nAct now.\n"


def test_email_header_injection_is_encoded(registry, runtime, smtp):
    out = send(registry, runtime, "EmailAlertNode", mail_inputs(
        smtp, subject="Alert\r\nBcc: victim@example.net", body="h\u00e9llo \u2603"))
    assert out["sent"] is True
    raw = smtp.messages[0]["data"]
    assert b"\r\nBcc:" not in raw
    parsed = email.message_from_bytes(raw, policy=email.policy.default)
    assert parsed["Bcc"] is None
    assert "Bcc: victim@example.net" in parsed["Subject"]
    assert parsed.get_content() == "h\u00e9llo \u2603"
    text = error_of(registry, runtime, "EmailAlertNode", None,
                    mail_inputs(smtp, from_address="Bot\r\nBcc: x@example.net <alerts@example.com>"))
    assert text == "invalid input 'from_address': expected valid email address, got Invalid input"


def test_email_retries_rejections(registry, runtime, smtp):
    smtp.reject = 2
    start = time.monotonic()
    out = run_one(registry, runtime, "EmailAlertNode", None, mail_inputs(smtp))
    assert out["sent"] is True and out["message_id"] == "2.0.0 queued as Q1"
    assert time.monotonic() - start >= 0.3  # waits of 100 and 200 ms
    assert len(smtp.messages) == 1


def test_email_failures_are_outputs(registry, runtime, smtp):
    # wrong password: refused on every attempt
    out = run_one(registry, runtime, "EmailAlertNode", {"max_retries": 1},
                  mail_inputs(smtp, smtp_password="wrong"))
    assert (out["sent"], out["message_id"]) == (False, "")
    assert smtp.logins == [("PLAIN", False)] * 2
    # STARTTLS is required by default: a server without it is refused
    with closed_port() as port:
        out = run_one(registry, runtime, "EmailAlertNode", {"max_retries": 0}, mail_inputs(smtp, smtp_port=port))
    assert (out["sent"], out["message_id"]) == (False, "")


def test_email_untrusted_certificate_is_refused(registry, runtime, smtp, monkeypatch):
    monkeypatch.delenv("RUDIVIR_SMTP_CA_FILE")
    out = run_one(registry, runtime, "EmailAlertNode", {"max_retries": 0}, mail_inputs(smtp))
    assert out["sent"] is False and smtp.messages == []


def test_email_without_credentials_and_without_tls(registry, runtime, tmp_path):
    server = SmtpReceiver(tmp_path, require_tls=False)
    try:
        out = run_one(registry, runtime, "EmailAlertNode", None,
                      mail_inputs(server, use_tls=False, smtp_password=None, smtp_username="only-user"))
        assert out["sent"] is True and server.logins == []
        assert server.messages[0]["tls"] is False
    finally:
        server.close()


@pytest.mark.parametrize("change, message", [
    ({"body": None}, "missing required input: body"),
    ({"smtp_host": None, "body": None}, "missing required input: smtp_host"),
    ({"subject": 5}, "missing required input: subject"),
    ({"smtp_host": "mail.example.com/x?y"},
     "invalid input 'smtp_host': expected a host name or IP address, got mail.example.com/x?y"),
    ({"smtp_host": "user@mail.example.com"},
     "invalid input 'smtp_host': expected a host name or IP address, got user@mail.example.com"),
    ({"from_address": "alerts.example.com"},
     "invalid input 'from_address': expected valid email address, got Missing domain or user"),
    ({"to_address": "Ops <ops@example.com"},
     "invalid input 'to_address': expected valid email address, got Unbalanced angle bracket"),
    ({"to_address": "a..b@example.com"}, "invalid input 'to_address': expected valid email address, got Invalid email user"),
    ({"to_address": "ops@exa mple.com"},
     "invalid input 'to_address': expected valid email address, got Invalid email domain"),
])
def test_email_input_errors(registry, runtime, change, message):
    inputs = {"smtp_host": "127.0.0.1", "from_address": "a@example.com", "to_address": "b@example.com",
              "subject": "s", "body": "b"}
    for key, value in change.items():
        if value is None:
            inputs.pop(key)
        else:
            inputs[key] = value
    assert error_of(registry, runtime, "EmailAlertNode", None, inputs) == message
    assert "invalid input 'max_retries': expected non-negative integer, got -2" in build_error(
        registry, "EmailAlertNode", {"max_retries": -2})


# ---------------------------------------------------------------------------------
# warnings

def warnings_of(caplog, logger):
    return [r for r in caplog.records if r.name == logger and r.levelno == logging.WARNING]


def test_delivery_warnings_carry_no_url(registry, runtime, hook, caplog):
    caplog.set_level(logging.WARNING)
    with closed_port() as port:
        dead = f"http://user:pw@127.0.0.1:{port}/hook?token=abc"
        run_one(registry, runtime, "DiscordAlertNode", {"max_retries": 1}, {"webhook_url": dead, "message": "m"})
    failed = warnings_of(caplog, "rudivir_nodes.alerts.discord")
    assert [(r.getMessage(), r.attempt) for r in failed] == [("discord alert webhook delivery failed", 0),
                                                              ("discord alert webhook delivery failed", 1)]
    for record in failed:
        assert record.error.startswith("error trying to connect: ")
        assert not any(part in record.error for part in ("http", "/hook", "token", "user", "pw"))

    caplog.clear()
    run_one(registry, runtime, "SlackAlertNode", None, {"webhook_url": hook.url("/redirect?k=secret"), "message": "m"})
    (refused,) = warnings_of(caplog, "rudivir_nodes.alerts.slack")
    assert (refused.getMessage(), refused.attempt) == ("slack alert webhook redirect REFUSED; not retrying", 0)
    assert "redirect refused" in refused.reason and "secret" not in refused.reason and "/hook" not in refused.reason


def test_email_warnings_never_hold_the_password(registry, runtime, smtp, caplog):
    caplog.set_level(logging.WARNING)
    out = run_one(registry, runtime, "EmailAlertNode", {"max_retries": 1}, mail_inputs(smtp, smtp_password="hunter2"))
    assert out["sent"] is False
    failed = warnings_of(caplog, "rudivir_nodes.alerts.email")
    assert [(r.getMessage(), r.attempt) for r in failed] == [("email alert delivery failed", 0),
                                                              ("email alert delivery failed", 1)]
    for record in failed:
        assert "hunter2" not in record.error and "aHVudGVyMg" not in record.error
        assert "Authentication credentials invalid" in record.error
