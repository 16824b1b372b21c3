#!/usr/bin/env python3
"""Print the URL-opening expression of the shell plugin, built from the domains.

The expression in config/plugins.json is stored as a literal so the generator
needs no logic; this script rebuilds it from the domains so a reviewer can see
that the literal is what the domains produce.

  tools/make_open_scope.py                      # domains from config/plugins.json
  tools/make_open_scope.py --domain D --map-host M
  tools/make_open_scope.py --check              # exit 1 if the JSON literal differs
"""
import argparse
import json
import pathlib
import sys

# One coordinate: optional minus, 1-3 digits, optional dot with 1-6 digits.
COORD = r"-?[0-9]{1,3}(\.[0-9]{1,6})?"


def escape_host(host: str) -> str:
    # Only dots need escaping: host names are letters, digits, hyphens and dots,
    # and anything else would be a configuration mistake worth failing on.
    for ch in host:
        if not (ch.isascii() and (ch.isalnum() or ch in "-.")):
            raise ValueError(f"unexpected character {ch!r} in host {host!r}")
    return host.replace(".", r"\.")


def open_expression(domain: str, map_host: str) -> str:
    d = escape_host(domain)
    m = escape_host(map_host)
    c = COORD
    return "".join([
        "^(https://(", d, r"|[a-z0-9-]+\.", d, ")(/.*)?",
        "|https://", m, "/maps/(",
        r"search/\?api=1&query=", c, ",", c,
        r"|dir/\?api=1(&origin=", c, ",", c, ")?&destination=", c, ",", c,
        "&travelmode=driving(&waypoints=", c, ",", c, "(%7C", c, ",", c, "){0,8})?",
        "))$",
    ])


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--config", default=str(root / "config" / "plugins.json"))
    ap.add_argument("--domain", help="product web domain (default: product_domain of the config)")
    ap.add_argument("--map-host", help="map service host (default: map_host of the config)")
    ap.add_argument("--check", action="store_true",
                    help="compare with shell.open of the config instead of printing")
    args = ap.parse_args()

    config = None
    if args.check or not (args.domain and args.map_host):
        config = json.loads(pathlib.Path(args.config).read_text(encoding="utf-8"))
    domain = args.domain or config["product_domain"]
    map_host = args.map_host or config["map_host"]
    expr = open_expression(domain, map_host)

    if args.check:
        stored = config["shell"]["open"]
        if stored != expr:
            print("shell.open differs from the expression built from the domains:", file=sys.stderr)
            print("  stored: " + stored, file=sys.stderr)
            print("  built:  " + expr, file=sys.stderr)
            return 1
        print("shell.open matches the domains")
        return 0
    print(expr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
