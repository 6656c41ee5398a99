"""ComplianceManager from Python, with rules backed by Python callables."""

import pytest

from rudivir._rudivir import ComplianceManager

REPORT_KEYS = ["framework", "timestamp", "overall_status", "pass_count", "fail_count", "warning_count", "findings"]
FINDING_KEYS = ["rule_id", "rule_name", "status", "details", "recommendation", "severity"]


def test_new_manager():
    manager = ComplianceManager()
    assert repr(manager) == "ComplianceManager(frameworks=[], rules=0)"
    assert (manager.list_frameworks(), manager.rule_count(), manager.evaluate_all()) == ([], 0, [])
    report = manager.evaluate("gdpr")
    assert list(report) == REPORT_KEYS
    assert (report["framework"], report["overall_status"], report["pass_count"], report["findings"]) == (
        "gdpr", "pass", 0, [])


def test_gdpr_seven_findings():
    manager = ComplianceManager()
    manager.add_framework("GDPR")
    assert manager.list_frameworks() == ["gdpr"] and manager.rule_count() == 7
    report = manager.evaluate("gdpr")
    assert [f["rule_id"] for f in report["findings"]] == [f"GDPR-00{n}" for n in range(1, 8)]
    assert report["overall_status"] == "fail"
    assert all(list(f) == FINDING_KEYS for f in report["findings"])
    assert {f["severity"] for f in report["findings"]} <= {"High", "Critical"}
    manager.set_context({key: True for key in (
        "encryption_at_rest", "encryption_in_transit", "audit_logging_enabled", "access_control_enabled",
        "data_deletion_capable", "data_retention_configured", "consent_tracking_enabled",
        "change_management_enabled", "incident_response_configured", "minimum_necessary_access",
        "breach_notification_ready", "network_segmentation", "vulnerability_management", "phi_access_controls",
        "cardholder_data_encrypted", "cardholder_access_restricted")})
    assert manager.evaluate("gdpr")["overall_status"] == "pass"


def test_framework_names():
    manager = ComplianceManager()
    manager.add_framework("PCI-DSS")
    manager.add_framework("pci_dss")
    manager.add_framework("Acme")
    assert sorted(manager.list_frameworks()) == ["Acme", "pcidss"]
    assert manager.evaluate("pci_dss")["framework"] == "pcidss"
    assert manager.evaluate("Acme")["overall_status"] == "pass" and manager.evaluate("acme")["findings"] == []


def test_rule_on_unregistered_framework_is_dropped_by_add_framework():
    manager = ComplianceManager()
    manager.add_rule("hipaa", "X-1", "x", lambda ctx: {"status": "pass"})
    assert manager.rule_count() == 1
    manager.add_framework("hipaa")
    assert manager.rule_count() == 5


@pytest.mark.parametrize(
    "context, error, message",
    [
        ({"encryption_at_rest": 1}, TypeError, 'context value for key "encryption_at_rest" must be a bool'),
        ({"encryption": True}, ValueError, 'unknown compliance context key: "encryption"'),
        ({"encryption": 1}, TypeError, 'context value for key "encryption" must be a bool'),
        ({1: True}, TypeError, "context keys must be strings"),
    ],
)
def test_context_refusals_keep_the_previous_context(context, error, message):
    manager = ComplianceManager()
    manager.add_rule("c", "r", "r", lambda ctx: {"status": "pass" if ctx["encryption_at_rest"] else "fail"})
    manager.set_context({"encryption_at_rest": True})
    with pytest.raises(error) as caught:
        manager.set_context(context)
    assert str(caught.value) == message
    assert manager.evaluate("c")["overall_status"] == "pass"
    manager.set_context({})
    assert manager.evaluate("c")["overall_status"] == "fail"


def boom(ctx):
    raise ValueError("boom")


@pytest.mark.parametrize(
    "check, status, details, recommendation",
    [
        (lambda ctx: {"status": "warning"}, "warning", "Custom check executed", "Review configuration"),
        (lambda ctx: {}, "fail", "Custom check executed", "Review configuration"),
        (lambda ctx: [], "fail", "Custom check executed", "Review configuration"),
        (lambda ctx: {"status": "warning", "details": "d", "recommendation": "r"}, "warning", "d", "r"),
        (lambda ctx: None, "fail", "Custom check executed", "Review configuration"),
        (boom, "fail", "Custom check raised an exception: ValueError: boom",
         "Fix the custom compliance check function"),
        (lambda ctx: {"status": "pass", "recommendation": "x", "details": "ok"}, "pass", "ok", None),
        (lambda ctx: {"status": "PASS"}, "fail", "Custom check executed", "Review configuration"),
        (lambda ctx: {"status": "fail", "details": 5, "recommendation": "fix"}, "fail", "Custom check executed", "fix"),
    ],
)
def test_custom_checks(check, status, details, recommendation):
    manager = ComplianceManager()
    manager.add_framework("custom")
    manager.add_rule("custom", "C-1", "mine", check)
    report = manager.evaluate("custom")
    (finding,) = report["findings"]
    assert (finding["status"], finding["details"], finding["recommendation"], finding["severity"]) == (
        status, details, recommendation, "Medium")
    assert report["overall_status"] == status


def test_check_sees_the_context_and_cannot_change_the_manager():
    manager = ComplianceManager()
    seen = []

    def check(ctx):
        seen.append(list(ctx))
        manager.add_framework("gdpr")
        return {"status": "pass"}

    manager.add_rule("x", "X", "x", check)
    manager.add_rule("x", "X", "again", lambda ctx: {"status": "pass"})
    (finding, second) = manager.evaluate("x")["findings"]
    assert finding["details"] == "Custom check raised an exception: RuntimeError: Already borrowed"
    assert second["rule_id"] == "X"
    assert seen[0][:2] == ["encryption_at_rest", "encryption_in_transit"] and len(seen[0]) == 16


def test_none_as_check():
    manager = ComplianceManager()
    manager.add_rule("x", "N", "none", None)
    (finding,) = manager.evaluate("x")["findings"]
    assert finding["status"] == "fail"
    assert finding["details"].startswith("Custom check raised an exception: TypeError: ")


CONTEXT_KEYS = [
    "encryption_at_rest", "encryption_in_transit", "audit_logging_enabled", "access_control_enabled",
    "data_deletion_capable", "data_retention_configured", "consent_tracking_enabled", "change_management_enabled",
    "incident_response_configured", "minimum_necessary_access", "breach_notification_ready", "network_segmentation",
    "vulnerability_management", "phi_access_controls", "cardholder_data_encrypted", "cardholder_access_restricted",
]


def test_check_gets_every_flag_in_order_from_any_thread():
    import threading

    manager = ComplianceManager()
    seen = []
    manager.add_rule("x", "X", "x", lambda ctx: (seen.append(dict(ctx)), {"status": "pass"})[1])
    manager.set_context({"phi_access_controls": True, "encryption_at_rest": True})
    results = []
    thread = threading.Thread(target=lambda: results.append(manager.evaluate("x")["overall_status"]))
    thread.start()
    thread.join(10)
    assert results == ["pass"]
    assert list(seen[0]) == CONTEXT_KEYS
    assert [k for k, v in seen[0].items() if v is True] == ["encryption_at_rest", "phi_access_controls"]
    assert all(v is True or v is False for v in seen[0].values())
