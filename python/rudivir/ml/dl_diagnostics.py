"""Deep-learning training diagnostics: DLDiagnostics records the batches and epochs of a
training run, emits a trace event for each, and condenses them into a loss-trend report."""

from rudivir._rudivir import DLDiagnostics

__all__ = ["DLDiagnostics"]
