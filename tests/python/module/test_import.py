import rudivir


def test_package_exposes_native_module():
    assert rudivir._rudivir.__name__ == "rudivir._rudivir"
    assert rudivir.__version__.count(".") == 2
