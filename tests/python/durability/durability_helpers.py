"""Helpers shared by the execution-record store tests."""

import json
import sqlite3
import subprocess


def notes(exc_info):
    return getattr(exc_info.value, "__notes__", [])


class SqliteRows:
    """Direct access to a store's SQLite file."""

    def __init__(self, path):
        self.path = path

    def execute(self, sql, params=()):
        with sqlite3.connect(self.path) as db:
            rows = db.execute(sql, params).fetchall()
        return rows

    def rewrite_checkpoint(self, table, checkpoint_id, **changes):
        """Changes fields of a stored checkpoint record (and the matching columns)."""
        (data,) = self.execute(f"SELECT data FROM {table} WHERE checkpoint_id = ?", (checkpoint_id,))[0]
        record = json.loads(data)
        record.update(changes)
        text = json.dumps(record, separators=(",", ":"))
        value = text.encode() if table == "workflow_checkpoints" else text
        self.execute(f"UPDATE {table} SET data = ? WHERE checkpoint_id = ?", (value, checkpoint_id))
        if "created_at" in changes:
            self.execute(f"UPDATE {table} SET created_at = ? WHERE checkpoint_id = ?",
                         (changes["created_at"], checkpoint_id))
        if table == "_rudivir_checkpoints":
            if "current_level" in changes:
                self.execute("UPDATE _rudivir_checkpoints SET current_level = ? WHERE checkpoint_id = ?",
                             (changes["current_level"], checkpoint_id))
            if "pending_node_ids" in changes:
                self.execute("UPDATE _rudivir_checkpoints SET is_complete = ? WHERE checkpoint_id = ?",
                             (0 if changes["pending_node_ids"] else 1, checkpoint_id))


def psql(url, sql):
    out = subprocess.run(["psql", url, "-At", "-c", sql], check=True, capture_output=True, text=True)
    return out.stdout.strip()
