"""The lists of estimator classes that docs/ml.md gives for cross_val_score and the
searches are the sets the code accepts: every class rudivir.ml exports is tried on a
tiny data set, and the accepted ones are compared with the names parsed from the page."""

import os
import re

import numpy as np
import pytest

import rudivir.ml as ml

PAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))),
                    "docs", "ml.md")
CROSS_VAL_REFUSAL = "cross_val_score requires a supervised estimator with Mutex<SupervisedState> inner field"
SEARCH_REFUSAL = "Pipeline final estimator must be a built-in supervised estimator"

# Classes that cannot be built without arguments, built with one base estimator.
WITH_ARGUMENTS = {
    "GridSearchCV": lambda: ml.GridSearchCV(ml.Ridge(), {"alpha": [1.0]}),
    "RandomizedSearchCV": lambda: ml.RandomizedSearchCV(ml.Ridge(), {"alpha": [1.0]}),
    "Pipeline": lambda: ml.Pipeline([("scale", ml.StandardScaler()), ("model", ml.Ridge())]),
    "OneVsRestClassifier": lambda: ml.OneVsRestClassifier(ml.LogisticRegression()),
    "OneVsOneClassifier": lambda: ml.OneVsOneClassifier(ml.LogisticRegression()),
}


def estimator_objects():
    objects = {}
    for name in sorted(dir(ml)):
        cls = getattr(ml, name)
        if not isinstance(cls, type) or not hasattr(cls, "fit"):
            continue
        try:
            objects[name] = WITH_ARGUMENTS[name]() if name in WITH_ARGUMENTS else cls()
        except TypeError as error:
            pytest.fail(f"{name} cannot be built without arguments ({error}); add it to WITH_ARGUMENTS")
    return objects


def accepted_by_cross_val(estimator):
    x = np.random.default_rng(0).normal(size=(12, 2))
    y = (x[:, 0] > 0).astype(float)
    try:
        ml.cross_val_score(estimator, x, y, cv=2)
    except TypeError as error:
        assert str(error) == CROSS_VAL_REFUSAL
        return False
    except (RuntimeError, ValueError):
        pass  # taken, and then its fit refused the tiny data
    return True


def accepted_by_search(estimator):
    # The estimator is taken or refused when the search is built.
    try:
        ml.GridSearchCV(estimator, {})
    except TypeError as error:
        assert str(error).startswith(SEARCH_REFUSAL)
        return False
    try:
        ml.RandomizedSearchCV(estimator, {})
    except TypeError:
        pytest.fail("RandomizedSearchCV refuses what GridSearchCV takes")
    return True


def listed(opening):
    """The backticked names of the page's paragraph that starts with `opening`."""
    with open(PAGE, encoding="utf-8") as f:
        text = f.read()
    at = text.find(opening)
    assert at >= 0, f"docs/ml.md has no paragraph starting {opening!r}"
    paragraph = text[at + len(opening):text.find("\n\n", at)]
    return set(re.findall(r"`([A-Za-z0-9]+)`", paragraph))


@pytest.mark.parametrize("opening, accepts", [
    ("`cross_val_score` takes exactly these classes:", accepted_by_cross_val),
    ("`GridSearchCV` and `RandomizedSearchCV` take exactly these built-in classes:", accepted_by_search),
], ids=["cross_val_score", "searches"])
def test_the_page_lists_exactly_the_accepted_classes(opening, accepts):
    found = {name for name, estimator in estimator_objects().items() if accepts(estimator)}
    on_page = listed(opening)
    assert found, "no class is accepted at all"
    assert sorted(on_page - found) == [], "listed but refused"
    assert sorted(found - on_page) == [], "accepted but not listed"


def test_the_classes_named_as_refused_are_refused():
    objects = estimator_objects()
    for name in ["RandomForestClassifier", "ExtraTreesClassifier", "KNeighborsClassifier", "GaussianNB",
                 "LinearDiscriminantAnalysis", "VotingClassifier", "MLPClassifier"]:
        assert not accepted_by_cross_val(objects[name]), name


def settable_keys(name):
    """The get_params keys whose changed value a search sets and reads back: a
    refusal is ValueError before anything is fitted; a fit that fails on the
    tiny data still took the key."""
    x = np.abs(np.random.default_rng(0).normal(size=(24, 3))) + 0.1
    targets = [(x[:, 0] > np.median(x[:, 0])).astype(float), x @ np.array([1.0, 2.0, 3.0])]
    keys = set()
    for key, value in getattr(ml, name)().get_params().items():
        if isinstance(value, bool):
            changed = not value
        elif isinstance(value, int):
            changed = max(value - 1, 1)
        elif isinstance(value, float):
            changed = value * 0.5 if value else 0.25
        else:
            changed = 2 if value is None else value
        try:
            ml.GridSearchCV(getattr(ml, name)(), {key: [changed]}, cv=2).fit(x, targets[1])
        except ValueError as error:
            assert str(error).startswith(f"cannot search {key}="), (name, key, error)
            continue
        except RuntimeError:
            pass
        keys.add(key)
    return keys


def test_the_page_lists_the_keys_each_searchable_class_sets():
    with open(PAGE, encoding="utf-8") as f:
        text = f.read()
    at = text.index("### The keys a search can set")
    section = text[at:text.index("\n## ", at)]
    on_page = {m.group(1): set(re.findall(r"`([A-Za-z0-9_]+)`", m.group(2)))
               for m in re.finditer(r"^- `([A-Za-z0-9]+)`: (.*)$", section, re.M)}
    searchable = {name for name, estimator in estimator_objects().items()
                  if name not in WITH_ARGUMENTS and accepted_by_search(estimator)}
    assert set(on_page) == searchable
    for name in sorted(searchable):
        assert settable_keys(name) == on_page[name], name
