"""PathSandbox over real trees with links: what it accepts, a child process then writes inside the root."""
import os
import subprocess

import pytest

from rudivir import _rudivir as r


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """root/ with files and links of every kind, outside/ beside it, and HOME pointed into the root."""
    root = tmp_path / "root"
    outside = tmp_path / "outside"
    (root / "src").mkdir(parents=True)
    (root / "home" / ".ssh").mkdir(parents=True)
    outside.mkdir()
    (root / "src" / "main.py").write_text("print()")
    (outside / "secret.txt").write_text("secret")
    links = {
        "src/out_file": outside / "secret.txt",          # inside to an outside file
        "src/out_dir": outside,                          # inside to an outside directory
        "src/dangling_out": outside / "created.txt",     # a dangling link out
        "src/rel_out": "../../outside/created2.txt",     # a relative chain via ".."
        "src/chain1": "chain2",                          # a chain ending inside
        "src/chain2": "../src/chained.txt",
        "src/loop": "loop",                              # a loop
        "src/in_file": "main.py",                        # an inside link to an existing file
        "src/to_keys": "../home/.ssh/id_rsa",            # a dangling link into a denied folder
    }
    for name, target in links.items():
        (root / name).symlink_to(target)
    (tmp_path / "root_link").symlink_to(root)
    monkeypatch.setenv("HOME", str(root / "home"))
    return root, outside


def write_through(path):
    subprocess.run(["sh", "-c", 'echo x > "$1"', "sh", path], check=True)


def test_accepted_paths_write_inside_the_root(tree):
    root, outside = tree
    for box in (r.PathSandbox(str(root)), r.PathSandbox(str(root.parent / "root_link"))):
        assert box.project_root == str(root)
        accepted = {
            str(root / "src" / "main.py"): str(root / "src" / "main.py"),
            str(root / "src" / "new.txt"): str(root / "src" / "new.txt"),
            str(root.parent / "root_link" / "src" / "main.py"): str(root / "src" / "main.py"),
            str(root / "src" / "in_file"): str(root / "src" / "main.py"),
            # A dangling chain answers its own path; once written, its target.
            str(root / "src" / "chain1"): str(root / "src" / ("chained.txt" if (root / "src" / "chained.txt").exists()
                                                              else "chain1")),
            str(root / "src" / ".." / "src" / "new2.txt"): str(root / "src" / "new2.txt"),
        }
        for given, answer in accepted.items():
            assert box.validate(given) == answer, given
            write_through(answer)
    assert (root / "src" / "chained.txt").read_text() == "x\n"
    assert sorted(p.name for p in outside.iterdir()) == ["secret.txt"]  # nothing landed outside
    assert (outside / "secret.txt").read_text() == "secret"


@pytest.mark.parametrize("name", ["out_file", "out_dir", "dangling_out", "rel_out", "loop"])
def test_links_out_are_blocked(tree, name):
    root, outside = tree
    box = r.PathSandbox(str(root))
    given = str(root / "src" / name)
    with pytest.raises(PermissionError) as info:
        box.validate(given)
    assert str(info.value) == f"path traversal blocked: {given} resolves outside project root {root}"
    if name == "out_dir":
        with pytest.raises(PermissionError, match="^path traversal blocked: "):
            box.validate(given + "/secret.txt")


def test_climbing_out_and_denied_places(tree):
    root, _ = tree
    box = r.PathSandbox(str(root))
    given = str(root) + "/../x"
    with pytest.raises(PermissionError) as info:
        box.validate(given)
    assert str(info.value) == f"path traversal blocked: {given} resolves outside project root {root}"
    # A project root that holds HOME still keeps its keys out, through links too.
    for given in (str(root / "home" / ".ssh" / "id_rsa"), str(root / "src" / "to_keys")):
        with pytest.raises(PermissionError) as info:
            box.validate(given)
        assert str(info.value) == f"access denied: {given} matches deny pattern {root / 'home' / '.ssh'}"
    with pytest.raises(RuntimeError, match="^path resolution failed: no filename: "):
        box.validate(str(root / "src" / "main.py" / ".."))
    with pytest.raises(RuntimeError, match="^path resolution failed: "):
        box.validate(str(root / "missing" / "file.txt"))
    with pytest.raises(RuntimeError, match="^path resolution failed: no parent: $"):
        box.validate("")


def test_a_relative_name_without_a_directory(tree, monkeypatch):
    root, _ = tree
    box = r.PathSandbox(str(root))
    monkeypatch.chdir(root / "src")
    assert box.validate("main.py") == str(root / "src" / "main.py")
    with pytest.raises(RuntimeError, match="^path resolution failed: : No such file or directory"):
        box.validate("not-yet.txt")
    assert not os.path.exists(root / "src" / "not-yet.txt")
