import math

import pytest

from rudivir.rag_diagnostics import QueryEval, RAGDiagnostics, RetrieverLeaderboard


def report(mrr, ndcg="NaN", **extra):
    out = {"recall_at_k_mean": 1.0, "precision_at_k_mean": 0.5, "mrr": mrr, "ndcg_at_k_mean": ndcg,
           "utilization_mean": "NaN", "k": 3, "query_count": 2}
    out.update(extra)
    return out


def names(rows):
    return [row["retriever"] for row in rows]


def test_ranking():
    board = RetrieverLeaderboard()
    board.push("bm25", report(0.5))
    board.push("dense", report(1.0))
    assert names(board.rank_by_mrr()) == ["dense", "bm25"]
    assert names(board.rows()) == ["bm25", "dense"]
    nan_first = RetrieverLeaderboard()
    for name, mrr in (("a", "NaN"), ("b", 0.2), ("c", 0.2)):
        nan_first.push(name, report(mrr, ndcg=mrr))
    assert names(nan_first.rank_by_mrr()) == ["b", "c", "a"]
    assert names(nan_first.rank_by_ndcg()) == ["b", "c", "a"]
    rows = nan_first.rows()
    rows[0]["report"]["mrr"] = 9.0
    assert nan_first.rows()[0]["report"]["mrr"] == "NaN"
    assert len(nan_first) == 3 and repr(nan_first) == "RetrieverLeaderboard(rows=3)"


@pytest.mark.parametrize("bad, error, message", [
    (report("nan"), ValueError, 'mrr: expected float or string "NaN", got "nan"'),
    (report(None), TypeError, 'mrr: expected float or string "NaN"'),
    ({k: v for k, v in report(0.1).items() if k != "query_count"}, KeyError, 'missing key "query_count"'),
    ({k: v for k, v in report(0.1).items() if k not in ("mrr", "k")}, KeyError, 'missing key "mrr"'),
])
def test_push_refusals_leave_the_board_unchanged(bad, error, message):
    board = RetrieverLeaderboard()
    board.push("kept", report(0.3))
    with pytest.raises(error) as caught:
        board.push("refused", bad)
    assert caught.value.args[0] == message
    assert len(board) == 1
    with pytest.raises(OverflowError):
        board.push("x", report(0.1, k=-1))
    with pytest.raises(TypeError):
        board.push("x", [("mrr", 1.0)])
    assert len(board) == 1


def test_json_round_trip():
    empty = RetrieverLeaderboard()
    assert empty.to_json() == '{"rows":[]}'
    assert len(RetrieverLeaderboard.from_json('{"rows":[]}')) == 0
    board = RetrieverLeaderboard()
    board.push("bm\"25", RAGDiagnostics(3).compute([QueryEval("q1", ["a", "b"], ["a"])]))
    board.push("dense", report(1, ndcg=0.25, extra="ignored"))
    text = board.to_json()
    assert text == ('{"rows":[{"retriever":"bm\\"25","report":{"recall_at_k_mean":1.0,'
                    '"precision_at_k_mean":0.3333333333333333,"mrr":1.0,"ndcg_at_k_mean":"NaN",'
                    '"utilization_mean":"NaN","k":3,"query_count":1}},{"retriever":"dense","report":'
                    '{"recall_at_k_mean":1.0,"precision_at_k_mean":0.5,"mrr":1.0,"ndcg_at_k_mean":0.25,'
                    '"utilization_mean":"NaN","k":3,"query_count":2}}]}')
    back = RetrieverLeaderboard.from_json(text)
    assert back.rows() == board.rows() and back.to_json() == text


def test_from_json_refusals_and_extras():
    inf = RetrieverLeaderboard()
    inf.push("x", report(0.1, ndcg=math.inf))
    assert '"ndcg_at_k_mean":null' in inf.to_json()
    with pytest.raises(ValueError, match="^invalid leaderboard JSON: "):
        RetrieverLeaderboard.from_json(inf.to_json())
    row = '{"retriever":"r","report":{"recall_at_k_mean":1,"precision_at_k_mean":0.5,"mrr":"NaN",' \
          '"ndcg_at_k_mean":0.1,"utilization_mean":0.2,"k":0,"query_count":1,"other":[1]}}'
    extra = RetrieverLeaderboard.from_json('{"note":1,"rows":[' + row + ']}')
    assert extra.rows()[0]["report"]["mrr"] == "NaN" and extra.rows()[0]["report"]["k"] == 0
    for bad in ('{"rows":[],"rows":[]}', '{"rows":[' + row.replace('"NaN"', '"nan"') + ']}', '{"rows":[]} x', ''):
        with pytest.raises(ValueError, match="^invalid leaderboard JSON: "):
            RetrieverLeaderboard.from_json(bad)


def test_reentry_during_push_gets_the_borrow_error():
    board = RetrieverLeaderboard()
    seen = []

    class Sneaky:
        def __float__(self):
            for call in (board.rows, lambda: board.push("y", report(0.1))):
                try:
                    call()
                except RuntimeError as error:
                    seen.append(str(error))
            return 0.5

    board.push("x", report(Sneaky()))
    assert seen == ["Already mutably borrowed", "Already borrowed"]
    assert board.rows()[0]["report"]["mrr"] == 0.5
