#!/usr/bin/env python3
"""Checks a JSON Schema as draft 7 and validates documents against it, with
an independent validator (the python3-jsonschema package).

usage: validate_json_schema.py SCHEMA DOCUMENT...
Exit status 0 when the schema is valid draft 7 and every document validates;
1 with the faults on standard error otherwise; 77 when the validator is not
installed (the caller skips).
"""

import json
import sys

try:
    import jsonschema
except ImportError:
    sys.exit(77)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft7Validator.check_schema(schema)
    validator = jsonschema.Draft7Validator(schema)
    faults = 0
    for path in sys.argv[2:]:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        for error in validator.iter_errors(document):
            faults += 1
            where = "/".join(str(p) for p in error.absolute_path)
            print(f"{path}: {where}: {error.message[:300]}", file=sys.stderr)
    sys.exit(1 if faults else 0)


main()
