"""Prints the tests of an end-to-end test file, one a line, read from the source
without running it: each test method as Class.test_name, or the whole class
where its tests share a set-up made once (setUpClass, setUpModule). CTest runs
each line as a test of its own, so that a file's tests share out across the
desktops.
    cases.py test_spine.py
"""
import ast
import sys


def defines(node, name):
    return any(isinstance(f, ast.FunctionDef) and f.name == name for f in node.body)


tree = ast.parse(open(sys.argv[1], encoding="utf-8").read())
shared_module = defines(tree, "setUpModule")
for node in tree.body:
    if not isinstance(node, ast.ClassDef):
        continue
    tests = [f.name for f in node.body if isinstance(f, ast.FunctionDef) and f.name.startswith("test_")]
    if tests and (shared_module or defines(node, "setUpClass")):
        print(node.name)
    else:
        for test in tests:
            print(f"{node.name}.{test}")
