"""Trust records read from text, read from a parsed value and written, against the same
records as pydantic 1.10 models (Debian python3-pydantic) in the same run.

    ./scripts/build -DRUDIVIR_BUILD_BENCH=ON
    /usr/bin/python3 bench/qorv_records_bench.py [build/bench/qorv_records_bench]
"""
import json
import subprocess
import sys
import timeit
from datetime import datetime
from enum import Enum
from typing import Dict, List, Optional, Union
from uuid import UUID

from pydantic import BaseModel, conint

binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/qorv_records_bench"


class Subject(BaseModel):
    subject_type: str
    id: str
    name: Optional[str]


class Financial(BaseModel):
    max_transaction_cents: conint(ge=0)
    max_cumulative_cents: conint(ge=0)
    cumulative_period: Optional[str]
    approval_threshold_cents: conint(ge=0)
    allowed_currencies: List[str]
    spending_allowed: bool


class Operational(BaseModel):
    allowed_operations: List[str]
    denied_operations: List[str]
    resource_limits: Dict[str, conint(ge=0)]
    max_concurrent_operations: Optional[int]
    require_approval_for: List[str]


class TimeWindow(BaseModel):
    day_of_week: Optional[List[str]]
    start_time: str
    end_time: str


class OperatingHours(BaseModel):
    timezone: str
    windows: List[TimeWindow]


class RateLimit(BaseModel):
    operation: str
    max_count: conint(ge=0)
    window_seconds: conint(ge=0)


class Temporal(BaseModel):
    operating_hours: Optional[OperatingHours]
    max_duration_seconds: Optional[int]
    rate_limits: List[RateLimit]
    blackout_periods: List[TimeWindow]


class DataAccess(BaseModel):
    data_classifications: List[str]
    pii_handling: str
    allowed_data_sources: List[str]
    denied_data_sources: List[str]
    max_data_retention_days: Optional[int]


class Communication(BaseModel):
    allowed_channels: List[str]
    denied_channels: List[str]
    allowed_recipients: List[str]
    denied_recipients: List[str]
    require_approval_for_external: bool
    max_message_length: Optional[int]
    content_filters: List[str]


class Dimensions(BaseModel):
    financial: Optional[Financial]
    operational: Optional[Operational]
    temporal: Optional[Temporal]
    data_access: Optional[DataAccess]
    communication: Optional[Communication]


class Thresholds(BaseModel):
    auto_approve: float
    flag: float
    hold: float
    confidence_threshold: Optional[float]


class Envelope(BaseModel):
    envelope_id: UUID
    version: str
    issued_at: datetime
    expires_at: Optional[datetime]
    issuer: str
    subject: Subject
    dimensions: Dimensions
    chain_ref: Optional[str]
    context: Optional[str]
    gradient_thresholds: Optional[Thresholds]
    posture_ceiling: Optional[str]


class ConstraintDimensions(BaseModel):
    allow_network: bool
    allow_filesystem: bool
    allow_code_execution: bool
    allow_state_mutation: bool
    allow_delegation: bool
    max_context_tokens: conint(ge=0)
    allowed_tools: Optional[List[str]]
    reasoning_required: bool = False


class ResourceLimits(BaseModel):
    max_llm_calls: conint(ge=0)
    max_tool_calls: conint(ge=0)
    max_total_tokens: conint(ge=0)
    max_execution_secs: conint(ge=0)


class Scope(BaseModel):
    domain: str
    operations: List[str]
    max_financial_cents: Optional[conint(ge=0)]


class Delegation(BaseModel):
    delegation_id: UUID
    delegator: str
    delegate: str
    capabilities: List[str]
    constraints: ConstraintDimensions
    resource_limits: ResourceLimits
    scope: Scope
    created_at: datetime
    expires_at: Optional[datetime]
    revoked: bool
    signature: str
    parent_delegation_id: Optional[UUID]
    dimension_scope: Optional[List[str]]
    signing_payload_version: str = "v1-legacy"


class Posture(BaseModel):
    level: str
    constraints: ConstraintDimensions
    resource_limits: ResourceLimits
    capabilities: List[str]


class TrustBlock(BaseModel):
    block_id: UUID
    parent_hash: List[conint(ge=0, le=255)]
    agent_id: str
    posture: Posture
    trust_level: str
    constraints: ConstraintDimensions
    issued_by: str
    issued_at: datetime
    expires_at: Optional[datetime]
    payload_hash: List[conint(ge=0, le=255)]
    signature: str
    rfc3161_timestamp: Optional[dict]


class Content(BaseModel):
    TrustBlock: TrustBlock


class Ledger(BaseModel):
    entry_id: UUID
    sequence: conint(ge=0)
    prev_entry_hash: Optional[List[conint(ge=0, le=255)]]
    entry_hash: List[conint(ge=0, le=255)]
    content: Content
    timestamp: datetime


def rate(fn, seconds=1.0):
    number, elapsed = 1, 0.0
    while elapsed < 0.2:
        number *= 2
        elapsed = timeit.timeit(fn, number=number)
    best = min(timeit.repeat(fn, number=number, repeat=3))
    return number / best


def main():
    documents = subprocess.run([binary, "--documents"], check=True, capture_output=True, text=True).stdout.split("\n")
    ours = json.loads(subprocess.run([binary, "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout)
    ours = {b["name"]: b["items_per_second"] for b in ours["benchmarks"]}
    print(f"{'record':<12}{'operation':<12}{'rudivir/s':>14}{'pydantic/s':>14}{'ratio':>8}")
    for label, model, text in (("envelope", Envelope, documents[0]), ("delegation", Delegation, documents[1]),
                               ("ledger", Ledger, documents[2])):
        parsed = json.loads(text)
        instance = model.parse_raw(text)
        peers = {
            "from_text": rate(lambda: model.parse_raw(text)),
            "from_value": rate(lambda: model.parse_obj(parsed)),
            "to_text": rate(lambda: instance.json()),
        }
        for op, peer in peers.items():
            name = f"{op}/{label}"
            print(f"{label:<12}{op:<12}{ours[name]:>14,.0f}{peer:>14,.0f}{ours[name] / peer:>7.1f}x")


if __name__ == "__main__":
    main()
