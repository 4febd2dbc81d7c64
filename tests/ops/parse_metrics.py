"""Parses Prometheus text (format 0.0.4) from a file with prometheus_client's own parser and
prints one sample a line: the family's type and name, the sample's name, labels sorted as name="value" pairs in braces, and value.
Exits non-zero with the parser's complaint when the text does not parse."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            print(f"{family.type} {family.name} {sample.name}{{{labels}}} {sample.value!r}")


if __name__ == "__main__":
    main()
