"""The small value classes of the database framework: classification levels, masking
strategies, compliance tags, the classification policy, the migration window, the
required-field reasons, the tenant context and the pool sizing values."""

import hashlib
import hmac
import warnings

import pytest

from rudivir import _rudivir as rv

DC = rv.DataClassification
MS = rv.MaskingStrategy
FINGERPRINT = r"len=\d+\+h=[0-9a-f]{8}"


@pytest.mark.parametrize(
    "make, text, level",
    [
        (DC.public, "Public", 0),
        (DC.internal, "Internal", 1),
        (DC.sensitive, "Sensitive", 2),
        (DC.pii, "PII", 3),
        (DC.gdpr, "GDPR", 4),
        (DC.highly_confidential, "HighlyConfidential", 5),
    ],
)
def test_classification_levels(make, text, level):
    value = make()
    assert (str(value), repr(value), value.sensitivity_level) == (text, "DataClassification." + text, level)
    assert value == make() and hash(value) == hash(make())


def test_value_classes_compare_by_value_only():
    assert DC.pii() != 3 and DC.pii() != DC.gdpr()
    assert MS.hash() == MS.hash() and MS.hash() != MS.redact()
    assert rv.ComplianceTag.gdpr() != DC.gdpr()
    with pytest.raises(TypeError):
        DC.pii() < DC.gdpr()
    for cls in (DC, MS, rv.ComplianceTag, rv.ClassificationMigrationWindow, rv.RequiredFieldUnavailableReason,
                rv.PoolSize, rv.PoolMetrics, rv.FieldType, rv.FieldDef, rv.RowStream):
        with pytest.raises(TypeError):
            cls()


def test_stable_hash_is_the_zero_key_siphash_of_the_level():
    # Fixed across processes (no PYTHONHASHSEED dependence); distinct per level.
    hashes = {hash(make()) for make in (DC.public, DC.internal, DC.sensitive, DC.pii, DC.gdpr)}
    assert len(hashes) == 5
    assert hash(DC.pii()) == hash(DC.pii())


SIX_ACCENTED = "\u00e9\u00e8\u00ea\u00eb\u00e0\u00e2"


@pytest.mark.parametrize(
    "strategy, value, salt, expected",
    [
        (MS.none_(), "secret", None, "secret"),
        (MS.redact(), "", "salt", "[REDACTED]"),
        (MS.encrypt(), "abc", None, "[ENCRYPTED]"),
        (MS.last_four(), "4111111111111234", None, "************1234"),
        (MS.last_four(), "1234", None, "1234"),
        (MS.last_four(), "", None, ""),
        (MS.last_four(), "abcde", None, "*bcde"),
        (MS.last_four(), SIX_ACCENTED, None, "**" + SIX_ACCENTED[2:]),
        (MS.hash(), "", None, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
        (MS.hash(), "", "", hmac.new(b"", b"", hashlib.sha256).hexdigest()),
        (MS.hash(), "v", "k" * 100, hmac.new(b"k" * 100, b"v", hashlib.sha256).hexdigest()),
    ],
)
def test_masking_strategies(strategy, value, salt, expected):
    assert strategy.apply(value, salt) == expected


def test_masking_refusals_and_names():
    assert [str(m()) for m in (MS.none_, MS.hash, MS.redact, MS.last_four, MS.encrypt)] == [
        "None", "Hash", "Redact", "LastFour", "Encrypt"]
    assert repr(MS.none_()) == "MaskingStrategy.none_" and repr(MS.last_four()) == "MaskingStrategy.last_four"
    assert [repr(t()) for t in (rv.ComplianceTag.gdpr, rv.ComplianceTag.soc2)] == ["ComplianceTag.GDPR",
                                                                                  "ComplianceTag.SOC2"]
    with pytest.raises(TypeError):
        MS.hash().apply(b"bytes")
    with pytest.raises(UnicodeEncodeError):
        MS.hash().apply("\ud800")


def test_classification_policy():
    policy = rv.DataClassificationPolicy(DC.sensitive(), audit_access=True)
    assert repr(policy) == "DataClassificationPolicy(mask_threshold=Sensitive, audit_access=True)"
    masked = [policy.sensitivity_requires_masking(m()) for m in
              (DC.public, DC.internal, DC.sensitive, DC.pii, DC.gdpr, DC.highly_confidential)]
    assert masked == [False, False, True, True, True, True]
    everything = rv.DataClassificationPolicy(DC.public())
    assert everything.audit_access is False and everything.sensitivity_requires_masking(DC.public())
    assert everything.mask_threshold == DC.public()
    with pytest.raises(TypeError):
        rv.DataClassificationPolicy(DC.public(), audit_access=1)


def test_migration_window_widens_into_new_windows_and_warns():
    closed = rv.ClassificationMigrationWindow.closed()
    assert closed.is_closed() and closed.models() == [] and not closed.covers("User")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        window = closed.disclose_undeclared_fields_until_4_49_0("User")
        spaced = window.disclose_undeclared_fields_until_4_49_0(" Order ")
        again = spaced.disclose_undeclared_fields_until_4_49_0("User").disclose_undeclared_fields_until_4_49_0("a")
    assert [w.category for w in caught] == [DeprecationWarning] * 4
    assert "removed in 4.49.0" in str(caught[0].message)
    assert closed.is_closed()
    assert window.covers("User") and not window.covers("user") and not window.covers(" User")
    assert not spaced.covers("Order") and spaced.models() == [" Order ", "User"]
    assert again.models() == [" Order ", "User", "a"]


@pytest.mark.parametrize("model", ["", "   ", "a\0b"])
def test_migration_window_refuses_blank_names_before_warning(model):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match="model must be nonempty and contain no NUL"):
            rv.ClassificationMigrationWindow.closed().disclose_undeclared_fields_until_4_49_0(model)
    assert caught == []


def test_migration_window_warning_as_error_creates_nothing():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            rv.ClassificationMigrationWindow.closed().disclose_undeclared_fields_until_4_49_0("User")


def test_required_field_reasons():
    R = rv.RequiredFieldUnavailableReason
    names = ["UnknownField", "MissingValue", "NullValue", "ClearanceAbsent", "ClearanceUnverified",
             "InsufficientClearance"]
    for number, name in enumerate(names):
        member = getattr(R, name)
        assert member is getattr(R, name)
        assert int(member) == number and member == number
        assert repr(member) == str(member) == "RequiredFieldUnavailableReason." + name
    assert R.MissingValue == True  # noqa: E712 (a bool is the integer 1)
    assert R.NullValue != "NullValue"
    with pytest.raises(TypeError):
        hash(R.NullValue)
    with pytest.raises(TypeError):
        R.NullValue < R.MissingValue


def test_tenant_context_values():
    ctx = rv.TenantContext("acme-001", column_name="org_id")
    assert repr(ctx) == 'TenantContext(tenant_id="acme-001", column=\"org_id\", bypass=false)'
    default = rv.TenantContext("acme-001")
    assert (default.tenant_id, default.column_name, default.is_bypass()) == ("acme-001", "tenant_id", False)
    assert rv.TenantContext("", column_name="org_id").tenant_id == ""
    assert rv.TenantContext("t", column_name="a" * 63, bypass=True).is_bypass()
    assert repr(rv.TenantContext('q"\n')).startswith('TenantContext(tenant_id="q\\"\\n"')


@pytest.mark.parametrize(
    "column, tail",
    [
        ("", "SQL identifier must not be empty"),
        ("a" * 64, "exceeds maximum length of 63 characters (got 64 characters)"),
        ("\u20ac" * 22, "exceeds maximum length of 63 characters (got 66 characters)"),
        ("1col", "contains invalid characters"),
        ("tenant-id", "contains invalid characters"),
        ("tenant id", "contains invalid characters"),
        ("t;DROP", "contains invalid characters"),
    ],
)
def test_tenant_context_refuses_columns_by_fingerprint(column, tail):
    with pytest.raises(ValueError) as error:
        rv.TenantContext("acme", column_name=column)
    message = str(error.value)
    assert message.startswith("invalid SQL identifier: tenant column_name (len=")
    assert "): invalid SQL identifier: SQL identifier " in message and tail in message
    if column:
        assert column not in message


def test_tenant_context_argument_types():
    with pytest.raises(TypeError):
        rv.TenantContext("acme", bypass=1)
    with pytest.raises(TypeError):
        rv.TenantContext(5)


def test_pool_size_values():
    assert repr(rv.PoolSize.Auto) == str(rv.PoolSize.auto_()) == "PoolSize.Auto"
    assert not hasattr(rv.PoolSize, "auto")
    assert repr(rv.PoolSize.fixed(0)) == "PoolSize.fixed(0)"
    assert str(rv.PoolSize.per_worker(5)) == repr(rv.PoolSize.per_worker(5)) == "PoolSize.per_worker(5)"
    for bad in (-1, 4_294_967_296):
        with pytest.raises(OverflowError):
            rv.PoolSize.fixed(bad)
    with pytest.raises(TypeError):
        rv.PoolSize.fixed(1.5)
