#!/usr/bin/env python3
"""Checks that every #include "..." in src/ points down the layers.

The product's files (src/*.h, src/*.cc) form modules by base name (store.h and
store.cc are the module "store"); a module may include its own header and the
headers of modules below it in PRODUCT_ORDER, and anything in stats/,
taskvalidation/ and runtime/. Below the product, each folder may include only
the folders listed for it in FOLDER_DEPS (and itself). Prints every violation
and exits 1 if there is one.
"""
import pathlib
import re
import sys

# Top to bottom: a module may include only modules listed after it.
PRODUCT_ORDER = [
    "main",
    "allocator",
    "cli",
    "serve",
    "radixmux_tasks",
    "http_tasks",
    "sql_shared",
    "sql_takeover",
    "sql_lease",
    "sql_tasks",
    "sql_schema",
    "queue",
    "executor",
    "async_context",
    "store",
    "task_metrics",
    "output",
    "index",
    "lookup",
    "lookup_error",
    "batch",
    "config",
    "input",
    "json_text",
    "record",
    "errors",
]

# Folders below the product and what each may include besides itself.
FOLDER_DEPS = {
    "stats": {"runtime/base"},
    "taskvalidation": {"stats", "runtime/base"},
    "runtime/base": set(),
    "runtime/text": {"runtime/base"},
    "runtime/http": {"runtime/base", "runtime/text"},
    "runtime/pg": {"runtime/base"},
    "runtime/diag": {"runtime/base"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(rel):
    """The layer folder of a path relative to src/, or None for product files."""
    parts = rel.split("/")
    if len(parts) == 1:
        return None
    if parts[0] == "runtime":
        return "runtime/" + parts[1] if len(parts) > 2 else "runtime"
    return parts[0]


def main(root):
    src = pathlib.Path(root) / "src"
    rank = {m: i for i, m in enumerate(PRODUCT_ORDER)}
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cc", ".inc"):
            continue
        rel = path.relative_to(src).as_posix()
        here = folder_of(rel)
        for target in INCLUDE.findall(path.read_text()):
            there = folder_of(target)
            if here is None:
                if there is not None:
                    continue  # the product may use every folder
                module, target_module = path.stem, pathlib.PurePath(target).stem
                if module not in rank or target_module not in rank:
                    problems.append(f"{rel}: {target}: module not in PRODUCT_ORDER")
                elif target_module != module and rank[target_module] <= rank[module]:
                    problems.append(f"{rel}: includes {target}, which is not below it")
            elif there is None:
                problems.append(f"{rel}: includes the product header {target}")
            elif there != here and there not in FOLDER_DEPS.get(here, set()):
                problems.append(f"{rel}: {here} may not include {target}")
    for p in problems:
        print("include direction: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
