"""Scripted model answers of plan-monitor runs."""

import json


def subtask(description, complexity=0.2, capabilities=(), deps=(), keys=()):
    return {"description": description, "capabilities": list(capabilities), "complexity": complexity,
            "dependencies": list(deps), "required_context_keys": list(keys)}


def plan_script(*subtasks, edges=(), designs=()):
    """The model answers of one run: decomposition, the designs of spawned subtasks, composition."""
    answers = [json.dumps({"subtasks": list(subtasks)})]
    answers += [json.dumps(d) for d in designs]
    answers.append(json.dumps({"name": "plan", "edges": list(edges)}))
    return answers
