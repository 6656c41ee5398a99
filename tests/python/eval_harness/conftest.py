"""The evaluation classes over the mock client, and once each against the provider double."""
from provider_env import clean_provider_env, double  # noqa: F401 (fixtures)
