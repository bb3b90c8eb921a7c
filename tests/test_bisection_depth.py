"""The caller's bisection depth of the contour engine's entries: results over a
grid of depths and tolerances stay bit for bit those of the committed fixture
(tests/fixtures/make_bisection_depth.py)."""

import json
from pathlib import Path

import pytest

from fixtures.make_bisection_depth import call, decode_rules

FIXTURE = Path(__file__).parent / "fixtures" / "bisection_depth.json"
ENTRIES = ["contour_engine_sommerfeld_identity", "contour_engine_synth6",
           "below_six_integrals_batch", "transmitted_six_integrals_batch",
           "near_interface_six_batch"]


@pytest.fixture(scope="module")
def fixture():
    return json.loads(FIXTURE.read_text())


@pytest.mark.parametrize("entry", ENTRIES)
def test_results_bit_identical_to_fixture(fixture, entry):
    rules = decode_rules(fixture["rules"])
    cases = [c for c in fixture["cases"] if c["entry"] == entry]
    assert cases
    differ = []
    for c in cases:
        got = call(c["entry"], c["module"], c["args"], rules)
        if got != c["result"]:
            a = c["args"]
            differ.append((a["depth"], a.get("rtol", a.get("rtol_fine"))))
    assert not differ, f"{len(differ)} of {len(cases)} cases differ (depth, rtol): {differ[:10]}"
