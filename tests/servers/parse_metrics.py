#!/usr/bin/env python3
"""Reads a Prometheus text exposition on standard input with the parser of
python3-prometheus-client, an implementation independent of ours, and writes
what it understood as JSON: {"families": [{"name", "type", "samples": [{"name",
"labels", "value"}]}]}. A text the parser refuses ends with status 1 and the
parser's message on standard error."""

import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = sys.stdin.read()
    families = []
    try:
        for family in text_string_to_metric_families(text):
            samples = []
            for s in family.samples:
                value = s.value
                if math.isinf(value):
                    value = "+Inf" if value > 0 else "-Inf"
                samples.append({"name": s.name, "labels": dict(s.labels), "value": value})
            families.append({"name": family.name, "type": family.type, "samples": samples})
    except Exception as error:  # the parser's refusal, whatever its type
        print(f"refused: {error}", file=sys.stderr)
        return 1
    json.dump({"families": families}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
