#!/usr/bin/env python3
"""Reads one of the server's HTTP pages on loopback and prints what a real client makes of it.

http-read.py metrics URL  -- parsed by prometheus_client: "TYPE family", then "sample{labels} value"
http-read.py json URL     -- parsed by json: "name=value" for each field, in the object's order
Exit 3 when the page cannot be read, 4 when it does not parse, 77 when prometheus_client is missing.
"""
import json
import sys
import urllib.request


def read(url):
    # Loopback only: the tests give 127.0.0.0/8 addresses, and no proxy may stand in between.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(url, timeout=5) as reply:
            return reply.headers.get("Content-Type", ""), reply.read().decode("utf-8")
    except Exception as error:  # the test prints it
        print("cannot read %s: %s" % (url, error), file=sys.stderr)
        sys.exit(3)


def main():
    mode, url = sys.argv[1], sys.argv[2]
    content_type, text = read(url)
    print("content-type " + content_type)
    if mode == "metrics":
        try:
            from prometheus_client.parser import text_string_to_metric_families
        except ImportError:
            print("python3-prometheus-client is not installed", file=sys.stderr)
            sys.exit(77)
        try:
            for family in text_string_to_metric_families(text):
                print("TYPE %s %s" % (family.name, family.type))
                print("HELP %s %s" % (family.name, family.documentation))
                for sample in family.samples:
                    labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(sample.labels.items()))
                    print("%s%s %r" % (sample.name, "{" + labels + "}" if labels else "", sample.value))
        except Exception as error:
            print("does not parse: %s" % error, file=sys.stderr)
            sys.exit(4)
    else:
        try:
            fields = json.loads(text)
        except ValueError as error:
            print("does not parse: %s" % error, file=sys.stderr)
            sys.exit(4)
        for name, value in fields.items():
            print("%s=%s" % (name, value))


main()
