from provider_env import clean_provider_env, double, posture_required  # noqa: F401 (fixtures)
