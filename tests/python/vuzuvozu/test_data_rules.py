"""Field validators, the validation layer with its custom rules, and retention policies
and their enforcement."""

import datetime
import time

import pytest

from rudivir import _rudivir as rv

FVE = rv.FieldValidationError
RP = rv.RetentionPolicy
RA = rv.RetentionAction

UUID = "550e8400-e29b-41d4-a716-446655440000"


def message(result):
    return None if result is None else result.message


@pytest.mark.parametrize(
    "validator, value, expected",
    [
        (rv.UuidValidator(), UUID, None),
        (rv.UuidValidator(), UUID.upper(), None),
        (rv.UuidValidator(), "not-a-uuid", "'not-a-uuid' is not a valid UUID (expected 8-4-4-4-12 format)"),
        (rv.UuidValidator(), "550e8400-e29b-41d4-a716-44665544000g",
         "'550e8400-e29b-41d4-a716-44665544000g' is not a valid UUID (expected 8-4-4-4-12 hex format)"),
        (rv.UuidValidator(), "{" + UUID + "}", "'{" + UUID + "}' is not a valid UUID (expected 8-4-4-4-12 hex format)"),
        (rv.UuidValidator(), "", "'' is not a valid UUID (expected 8-4-4-4-12 format)"),
        (rv.PhoneValidator(), "+1234567890", None),
        (rv.PhoneValidator(), "1234567890", "'1234567890' is not a valid international phone number (must start with +)"),
        (rv.PhoneValidator(), "+1 (234) 567-8901", None),
        (rv.PhoneValidator(), "+123456", "'+123456' has 6 digits (expected 7-15 for international format)"),
        (rv.PhoneValidator(), "+" + "1" * 16, "'+" + "1" * 16 + "' has 16 digits (expected 7-15 for international format)"),
        (rv.PhoneValidator(), "  +1234567", None),
        # Unicode white space before the plus sign is trimmed too.
        (rv.PhoneValidator(), "\u3000+1234567", None),
        (rv.PhoneValidator(), "+12abc34567", None),
        (rv.EmailValidator(), "ann@example.com", None),
        (rv.EmailValidator(), "example.com", "'example.com' is not a valid email address"),
        (rv.EmailValidator(), "@example.com", "'@example.com' is not a valid email address"),
        (rv.EmailValidator(), "ann@", "'ann@' is not a valid email address"),
        (rv.EmailValidator(), "ann@example", "'ann@example' has an invalid email domain"),
        (rv.EmailValidator(), "ann@.example.com", "'ann@.example.com' has an invalid email domain"),
        (rv.EmailValidator(), "ann@example.", "'ann@example.' has an invalid email domain"),
        (rv.EmailValidator(), "a nn@example.com", None),
        # Exactly one at sign.
        (rv.EmailValidator(), "a@b@c.com", "'a@b@c.com' is not a valid email address"),
        (rv.UrlValidator(), "https://example.com", None),
        (rv.UrlValidator(), "http://", "'http://' has no host after the scheme"),
        (rv.UrlValidator(), "HTTP://example.com", "'HTTP://example.com' is missing a URL scheme (http:// or https://)"),
        (rv.UrlValidator(), "ftp://example.com", "'ftp://example.com' is missing a URL scheme (http:// or https://)"),
        (rv.UrlValidator(), "http:///x", None),
        (rv.LengthValidator(min=2, max=50), "Al", None),
        (rv.LengthValidator(min=2, max=50), "A", "length 1 is less than minimum 2"),
        (rv.LengthValidator(min=2, max=50), "\u00e9\u00e8", None),
        (rv.LengthValidator(max=3), "abcd", "length 4 exceeds maximum 3"),
        (rv.LengthValidator(min=5, max=2), "abc", "length 3 is less than minimum 5"),
        (rv.RangeValidator(min=0.0, max=100.0), 50, None),
        (rv.RangeValidator(min=0.0, max=100.0), -1, "value -1 is less than minimum 0"),
        (rv.RangeValidator(min=0.0, max=100.0), 100.5, "value 100.5 exceeds maximum 100"),
        (rv.RangeValidator(min=0.0, max=100.0), 100, None),
        (rv.RangeValidator(min=0.0, max=100.0), True, None),
        (rv.RangeValidator(), float("nan"), "value is not a finite number"),
        (rv.RangeValidator(), float("-inf"), "value is not a finite number"),
        (rv.RangeValidator(max=1e-7), 1e20, "value 100000000000000000000 exceeds maximum 0.0000001"),
        (rv.RangeValidator(min=float("nan")), -5, None),
        (rv.PatternValidator(r"^\d{3}-\d{4}$"), "123-4567", None),
        (rv.PatternValidator(r"^\d{3}-\d{4}$"), "abc-defg", r"'abc-defg' does not match pattern '^\d{3}-\d{4}$'"),
        (rv.PatternValidator("b"), "abc", None),
    ],
)
def test_validator_verdicts(validator, value, expected):
    result = validator.validate("f", value)
    assert message(result) == expected
    if result is not None:
        assert (result.field, result.validator) == ("f", validator.name)


def test_validator_names_reprs_and_bounds():
    assert [cls().name for cls in (rv.UuidValidator, rv.PhoneValidator, rv.EmailValidator, rv.UrlValidator)] == [
        "uuid", "phone", "email", "url"]
    assert repr(rv.UuidValidator()) == "UuidValidator()"
    assert repr(rv.LengthValidator()) == "LengthValidator(min=None, max=None)"
    length = rv.LengthValidator(min=2, max=50)
    assert (repr(length), length.min, length.max, length.name) == ("LengthValidator(min=2, max=50)", 2, 50, "length")
    rng = rv.RangeValidator(min=0.0, max=100.0)
    assert (repr(rng), rng.min, rng.max) == ("RangeValidator(min=0, max=100)", 0.0, 100.0)
    assert repr(rv.RangeValidator(min=0.5, max=float("inf"))) == "RangeValidator(min=0.5, max=inf)"
    pattern = rv.PatternValidator(r'\d"x')
    assert (pattern.pattern, repr(pattern)) == (r'\d"x', r'PatternValidator(pattern="\\d\"x")')


def test_field_validation_error_forms():
    error = FVE("email", "not a valid email", "email")
    assert str(error) == "field 'email': not a valid email (email)"
    assert repr(error) == 'FieldValidationError(field="email", message="not a valid email", validator="email")'
    assert not isinstance(error, BaseException)
    got = rv.EmailValidator().validate(field_name="email", value="x")
    assert str(got) == "field 'email': 'x' is not a valid email address (email)"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: rv.LengthValidator(min=-1), OverflowError),
        (lambda: rv.LengthValidator(max=2**64), OverflowError),
        (lambda: rv.LengthValidator(min="2"), TypeError),
        (lambda: rv.RangeValidator(min=10**400), OverflowError),
        (lambda: rv.RangeValidator().validate("f", "5"), TypeError),
        (lambda: rv.UuidValidator().validate("f", 5), TypeError),
        (lambda: rv.UuidValidator().validate(5, UUID), TypeError),
        (lambda: rv.PatternValidator(5), TypeError),
        (lambda: FVE("a", "b"), TypeError),
        (lambda: rv.UrlValidator().validate("f", "http://x", extra=1), TypeError),
    ],
)
def test_validator_argument_errors(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("pattern", ["(", "a{2,1}", "(?<=a)b", r"(a)\1"])
def test_pattern_that_does_not_compile(pattern):
    with pytest.raises(ValueError) as caught:
        rv.PatternValidator(pattern)
    assert str(caught.value) == f"invalid regular expression: '{pattern}'"


def test_pattern_matching_is_linear():
    # A backtracking engine takes exponential time on this pair.
    started = time.monotonic()
    result = rv.PatternValidator("(a+)+$").validate("f", "a" * 100_000 + "b")
    assert result.message.endswith("b' does not match pattern '(a+)+$'")
    assert time.monotonic() - started < 20.0


# ---- validation layer ----------------------------------------------------------------


def layer_with(*rules):
    layer = rv.ValidationLayer()
    for field, rule_type, value in rules:
        layer.add_rule("User", field, rule_type, value)
    return layer


def messages(layer, data, model="User"):
    return [(e["field"], e["rule"], e["message"]) for e in layer.validate(model, data)]


@pytest.mark.parametrize(
    "rule, value, expected",
    [
        (("min_length", 2), "A", "value length 1 is less than minimum 2"),
        (("min_length", 3), "\u00e9\u00e8", None),
        (("max_length", 3), "\u00e9\u00e8", "value length 4 exceeds maximum 3"),
        (("min_length", 2), 5, "rule 'min_length' cannot be evaluated: expected a string, got integer"),
        (("range", [0, 100]), 150, "value 150 is outside range [0, 100]"),
        (("range", [0, 100]), 100.5, "value 100.5 is outside range [0, 100]"),
        (("range", [0, 100]), 100, None),
        (("range", [0, 100]), float("nan"), "value NaN is outside range [0, 100]"),
        (("range", [0, 100]), float("inf"), "value inf is outside range [0, 100]"),
        (("range", [0, 100]), float("-inf"), "value -inf is outside range [0, 100]"),
        (("range", [0, float("inf")]), float("inf"), None),
        (("range", [0, 100]), "5", "rule 'range' cannot be evaluated: expected a number, got string"),
        (("range", [0, 100]), True, "rule 'range' cannot be evaluated: expected a number, got boolean"),
        (("range", [5, 1]), 3, "value 3 is outside range [5, 1]"),
        (("one_of", ["active", "inactive"]), "Active", "value 'Active' is not one of: [active, inactive]"),
        (("one_of", []), "x", "value 'x' is not one of: []"),
        (("one_of", ["a"]), [1], "rule 'one_of' cannot be evaluated: expected a string, got array"),
        (("pattern", "^ab$"), "ab", None),
        (("pattern", "^ab$"), "abc", "value 'abc' does not match pattern '^ab$'"),
        (("pattern", "^ab"), "abc", None),
        (("pattern", "^ab"), "xab", "value 'xab' does not match pattern '^ab'"),
        (("pattern", "ab$"), "xab", None),
        (("pattern", "a*c"), "xxabbcyy", None),
        (("pattern", "a*c"), "ca", "value 'ca' does not match pattern 'a*c'"),
        (("pattern", "ab"), "xaby", None),
        (("pattern", ""), "anything", None),
        (("pattern", "^a*"), "a*b", None),
        (("pattern", "^a*"), "ab", "value 'ab' does not match pattern '^a*'"),
        (("pattern", "**"), "q", None),
    ],
)
def test_layer_rule_verdicts(rule, value, expected):
    layer = layer_with(("f",) + rule)
    got = messages(layer, {"f": value})
    assert got == ([] if expected is None else [("f", rule[0], expected)])


def test_layer_skips_absent_and_null_fields_and_unknown_models():
    layer = layer_with(("name", "min_length", 2))
    assert layer.validate("User", {"name": "A"}) == [
        {"field": "name", "rule": "min_length", "message": "value length 1 is less than minimum 2"}]
    assert layer.validate("User", {}) == []
    assert layer.validate("User", {"name": None}) == []
    assert layer.validate("Other", {"name": "A"}) == []


def test_layer_runs_every_rule_of_a_field_in_order_and_counts_rules():
    layer = layer_with(("name", "min_length", 5), ("name", "pattern", "^z"), ("name", "min_length", 5),
                       ("age", "range", [0, 1]))
    assert [m for _, _, m in messages(layer, {"name": "abc"})] == [
        "value length 3 is less than minimum 5", "value 'abc' does not match pattern '^z'",
        "value length 3 is less than minimum 5"]
    assert (layer.has_rules("User"), layer.rule_count("User")) == (True, 4)
    assert (rv.ValidationLayer().has_rules("User"), rv.ValidationLayer().rule_count("User")) == (False, 0)
    assert repr(layer) == "ValidationLayer()"


def test_long_values_are_cut_in_rule_messages():
    layer = layer_with(("f", "one_of", ["x"]), ("f", "pattern", "^x"))
    value = "a" * 99 + "\u00e9" + "tail"  # the character straddles byte 100
    got = [m for _, _, m in messages(layer, {"f": value})]
    assert got == ["value '" + "a" * 99 + "...' is not one of: [x]",
                   "value '" + "a" * 99 + "...' does not match pattern '^x'"]


@pytest.mark.parametrize(
    "rule_type, value, error, text",
    [
        ("MIN_LENGTH", 1, ValueError,
         "unknown rule type: 'MIN_LENGTH'. Valid types: min_length, max_length, pattern, range, one_of"),
        ("range", (0, 1), TypeError, "range rule value must be a list [min, max]"),
        ("range", [1], ValueError, "range rule value must be a list [min, max] with exactly 2 elements"),
        ("range", [0, "1"], TypeError, None),
        ("one_of", "abc", TypeError, "one_of rule value must be a list of strings"),
        ("one_of", ["a", 1], TypeError, None),
        ("min_length", -1, OverflowError, None),
        ("max_length", 1.5, TypeError, None),
        ("pattern", 5, TypeError, None),
    ],
)
def test_add_rule_refusals_store_nothing(rule_type, value, error, text):
    layer = rv.ValidationLayer()
    with pytest.raises(error) as caught:
        layer.add_rule("User", "f", rule_type, value)
    if text is not None:
        assert str(caught.value) == text
    assert layer.rule_count("User") == 0


class Boom(Exception):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize(
    "check, expected",
    [
        (lambda v: True, None),
        (lambda v: False, "custom validation failed"),
        (lambda v: 1, "custom rule on 'f' returned int, expected bool"),
        (lambda v: None, "custom rule on 'f' returned NoneType, expected bool"),
        (lambda v: (_ for _ in ()).throw(ValueError("bad")), "custom rule on 'f' raised: ValueError: bad"),
    ],
)
def test_custom_rule_outcomes(check, expected):
    layer = rv.ValidationLayer()
    layer.add_custom_rule("M", "f", check)
    got = layer.validate("M", {"f": 3})
    assert got == ([] if expected is None else [{"field": "f", "rule": "custom", "message": expected}])


def test_custom_rule_details():
    seen = []
    layer = rv.ValidationLayer()
    layer.add_custom_rule("M", "when", lambda v: seen.append(v) or False, error_message="too late")
    layer.add_custom_rule("M", "odd", lambda v: (_ for _ in ()).throw(Boom()))
    stamp = datetime.datetime(2024, 5, 6, 7, 8, 9)
    got = {e["field"]: e["message"] for e in layer.validate("M", {"when": stamp, "odd": 1})}
    assert seen == [stamp.isoformat()]
    assert got["when"] == "too late"
    assert got["odd"].startswith("custom rule on 'odd' raised: ") and "<exception str() failed>" in got["odd"]
    with pytest.raises(TypeError) as caught:
        layer.add_custom_rule("M", "f", 42)
    assert str(caught.value) == "add_custom_rule: `callable` must be callable, got int"
    assert layer.rule_count("M") == 2


def test_custom_rule_that_changes_the_layer_is_refused():
    layer = rv.ValidationLayer()
    layer.add_custom_rule("M", "f", lambda v: layer.add_rule("M", "f", "min_length", 1) or True)
    got = layer.validate("M", {"f": "x"})
    assert got == [{"field": "f", "rule": "custom", "message": "custom rule on 'f' raised: RuntimeError: Already borrowed"}]
    assert layer.rule_count("M") == 1


def test_cross_field_rule_record():
    rule = rv.CrossFieldRule("end_date", "start_date", "gt", "end must follow start")
    assert repr(rule) == 'CrossFieldRule(end_date gt start_date, message="end must follow start")'
    assert (rule.field_a, rule.field_b, rule.comparison, rule.message) == (
        "end_date", "start_date", "gt", "end must follow start")
    assert rv.CrossFieldRule("a", "b", "sideways", 'say "hi"').comparison == "sideways"
    assert repr(rv.CrossFieldRule("a", "b", "lt", 'say "hi"')) == r'CrossFieldRule(a lt b, message="say \"hi\"")'


# ---- retention ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "policy, max_days, text, shown",
    [
        (RP.indefinite(), None, "Indefinite", "RetentionPolicy.indefinite()"),
        (RP.days(0), 0, "0 days", "RetentionPolicy.days(0)"),
        (RP.days(365), 365, "365 days", "RetentionPolicy.days(365)"),
        (RP.years(7), 2555, "7 years", "RetentionPolicy.years(7)"),
        (RP.years(11767033), 4294967045, "11767033 years", "RetentionPolicy.years(11767033)"),
        (RP.years(11767034), 4294967295, "11767034 years", "RetentionPolicy.years(11767034)"),
        (RP.until_consent_revoked(), None, "UntilConsentRevoked", "RetentionPolicy.until_consent_revoked()"),
    ],
)
def test_retention_policy_forms(policy, max_days, text, shown):
    assert (policy.max_days, str(policy), repr(policy)) == (max_days, text, shown)


def test_retention_values_compare_by_kind_and_count():
    assert RP.days(30) == RP.days(30) and RP.days(30) != RP.days(31)
    assert RP.days(365) != RP.years(1) and RP.indefinite() == RP.indefinite()
    assert RP.days(1) != 1
    assert RA.delete() == RA.delete() and RA.delete() != RA.retain()
    assert [str(a()) for a in (RA.retain, RA.archive, RA.delete, RA.requires_consent)] == [
        "Retain", "Archive", "Delete", "RequiresConsent"]
    assert repr(RA.requires_consent()) == "RetentionAction.RequiresConsent"
    for value in (RP.days(1), RA.retain()):
        with pytest.raises(TypeError):
            hash(value)
        with pytest.raises(TypeError):
            value < value
    for cls in (RP, RA):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize("n, error", [(-1, OverflowError), (2**32, OverflowError), (1.0, TypeError)])
def test_retention_count_limits(n, error):
    with pytest.raises(error):
        RP.days(n)
    with pytest.raises(error):
        rv.DataRetentionEnforcer().check_retention("f", n)


@pytest.mark.parametrize(
    "policy, age, verdict",
    [
        (RP.days(365), 365, RA.retain()),
        (RP.days(365), 366, RA.delete()),
        (RP.days(0), 0, RA.retain()),
        (RP.days(0), 1, RA.delete()),
        (RP.years(1), 365, RA.retain()),
        (RP.years(1), 366, RA.delete()),
        (RP.years(11767034), 4294967295, RA.retain()),
        (RP.years(11767033), 4294967295, RA.delete()),
        (RP.indefinite(), 4294967295, RA.retain()),
        (RP.until_consent_revoked(), 0, RA.requires_consent()),
    ],
)
def test_retention_decision(policy, age, verdict):
    enforcer = rv.DataRetentionEnforcer()
    enforcer.add_policy("email", policy)
    assert enforcer.check_retention("email", age) == verdict
    assert enforcer.check_retention("Email", age) == RA.retain()
    expected = [] if verdict == RA.retain() else [("email", verdict)]
    assert enforcer.fields_requiring_action(age) == expected


def test_first_entry_decides_a_field_but_every_entry_needs_action():
    enforcer = rv.DataRetentionEnforcer()
    enforcer.add_policy("ssn", RP.days(30))
    enforcer.add_policy("ssn", RP.indefinite())
    enforcer.add_policy("consent", RP.until_consent_revoked())
    assert enforcer.check_retention("ssn", 40) == RA.delete()
    assert enforcer.fields_requiring_action(40) == [("ssn", RA.delete()), ("consent", RA.requires_consent())]

    reverse = rv.DataRetentionEnforcer()
    reverse.add_policy("ssn", RP.indefinite())
    reverse.add_policy("ssn", RP.days(30))
    assert reverse.check_retention("ssn", 40) == RA.retain()
    assert reverse.fields_requiring_action(40) == [("ssn", RA.delete())]
    assert rv.DataRetentionEnforcer().fields_requiring_action(10) == []
    assert repr(reverse) == "DataRetentionEnforcer()"
    with pytest.raises(TypeError):
        reverse.add_policy("ssn", RA.delete())


def test_model_retention_policy_record():
    assert repr(rv.ModelRetentionPolicy()) == "ModelRetentionPolicy(max_age_days=None, max_rows=None, archive_to=None)"
    policy = rv.ModelRetentionPolicy(max_age_days=90, archive_to="users_archive")
    assert repr(policy) == 'ModelRetentionPolicy(max_age_days=Some(90), max_rows=None, archive_to=Some("users_archive"))'
    assert (policy.max_age_days, policy.max_rows, policy.archive_to) == (90, None, "users_archive")
    assert rv.ModelRetentionPolicy(max_rows=2**64 - 1, max_age_days=0).max_rows == 2**64 - 1
    for kwargs, error in [({"max_age_days": 2**32}, OverflowError), ({"max_rows": -1}, OverflowError),
                          ({"archive_to": 5}, TypeError)]:
        with pytest.raises(error):
            rv.ModelRetentionPolicy(**kwargs)
