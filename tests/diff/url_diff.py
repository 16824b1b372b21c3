"""Differential test of the shell's URL parser against the platform's URL object in Node.

Builds a fixed set of inputs (a seeded generator over the schemes, hosts and oddities the
access table meets), runs them through our url_dump tool and through url_node.js, and
compares every field. Each difference must be listed, with its reason, in
url_expected_differences.json; an unlisted difference, or a listed one that no longer
differs, fails the test.

    python3 url_diff.py --dump BUILD/bin/dornix-url-dump [--node node]
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = 20261216
RANDOM_INPUTS = 12000

SCHEMES = ["http", "https", "dornix", "HTTP", "hTtPs", "DorNix", "ws", "wss", "ftp", "file",
           "about", "data", "blob", "javascript", "mailto", "foo", "a+b-c.d", "h\tttp",
           "1http", "ht tp", ""]

# What follows the scheme's ':' up to the authority.
SEPARATORS = ["//", "", "/", "///", "\\\\", "/\\", "\\/", "//\\", " //", "////"]

USERINFO = ["", "user@", "user:pass@", ":@", "@", "us er:p@ss@", "u%40:p%3A@", "ü:ß@",
            "a:b:c@", "user:@", ":pass@", "%zz@", "a\\b@", "[::1]@", "127.0.0.1@",
            "a\"<>`^{}|;=@", "@@"]

HOSTS = [
    # the loopback names and addresses the grants admit, in their spellings
    "127.0.0.1", "localhost", "LOCALHOST", "LocalHost", "localhost.", "[::1]",
    "[0:0:0:0:0:0:0:1]", "[::ffff:127.0.0.1]", "[::127.0.0.1]", "[::FFFF:7f00:1]",
    "[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7:8:9]", "[1:2:3:4:5:6:7::]", "[::1:2:3:4:5:6:7]",
    "[0:0::0:1]", "[1:0:0:2:0:0:0:3]", "[1::2:0:0:3]", "[::]", "[::1", "[::1]]", "[1::2::3]",
    "[::1%25eth0]", "[v1.x]", "[::1.2.3]", "[::1.2.3.4.5]", "[::01.2.3.4]", "[::256.0.0.1]",
    "[:1]", "[1:]", "[12345::]", "[::1.2.3.]", "[1:2:3:4:5:6:1.2.3.4]",
    "[1:2:3:4:5:6:7:1.2.3.4]",
    # IPv4 in hex, octal, short and overlong forms
    "0x7f.1", "0x7F000001", "2130706433", "017700000001", "0177.0.0.1", "127.1", "127.0.1",
    "127.0.0.1.", "127.0.0.01", "0x7f.0x0.0x0.0x1", "127.0.0.256", "4294967296",
    "4294967295", "0x100000000", "0xffffffff", "1.2.3.4.5", "09.1.1.1", "0x", "0x.0x.0",
    "1..2", "127.0.0.1..", "0", "00", "0x0", "1.0x", "1.2.3.08", "1.2.3.0x1g",
    "999999999999999999999", "0x0000000000000000000000007f.1", "127.0.0.1.evil",
    "evil.127.0.0.1", "1.2.3.4.", ".1.2.3.4", "256.256.256.256", "255.255.255.255",
    "127.16777215", "127.16777216", "127.0.65535", "127.0.65536",
    # the asset host and its sub-domains
    "dornix.localhost", "DORNIX.localhost", "dornix.localhost.", "evil.localhost",
    "localhost.evil", "localhostx",
    # percent-escapes in hosts
    "%31%32%37.0.0.1", "%6c%6f%63%61%6c%68%6f%73%74", "loc%00alhost", "%30x7f.1", "%", "%zz",
    "%80", "%ef%bf%bd", "%c3%a9", "%2e", "a%2eb", "%5b::1%5d", "%25",
    # internationalised names, mappings and the checks on them
    "xn--nxasmq6b", "xn--", "xn--a", "xn--zz--", "xn--ls8h", "XN--LS8H", "xn--a.xn--b",
    "münchen.de", "MÜNCHEN.DE", "faß.de", "βόλος.com", "ςσ", "ＬＯＣＡＬＨＯＳＴ",
    "１２７.０.０.１", "127。0。0。1", "a\u200db", "a\u200cb", "\u0628\u0627", "a\u05d0",
    "\u05d0\u05d1", "a\u00adb", "\u00ad", "☃.net", "\ufffd", "\u0130", "\u1e9e", "\u2163",
    "\u0301a", "a\u3002", "ｅｘａｍｐｌｅ。ｃｏｍ", "\u200b", "\ufeffx", "a\u2488b",
    "\u05d0.com", "\u05d01", "1\u05d0", "\u0627\u0661\u06f1", "\u0628\u200c\u0628",
    "\u0915\u094d\u200d", "\u00df", "\u03c2", "xn--zca", "XN--ZCA", "xn--fa-hia",
    "xn--nxasmm1c", "\u00c4", "\u212a", "\ufb01", "\u0080", "\ue000", "\U0001f4a9",
    "a\uff0eb", "a\uff61b", "%41", "%e2%98%83", "%ff", "xn--a-ecp.ru", "xn--0", "xn---",
    # plain names, and characters a host may or may not hold
    "example.com", "a.b-c_d", "-x-.com", "ab--cd", "x.xn--", "a b", "a<b", "a^b", "a|b",
    "a%b", "a*b", "a$b", "a!b", "a'b", "a,b", "a~b", "a{b", "a\x7fb", "a\x01b", "", ".", "..",
    "a..b",
]

PORTS = ["", ":", ":80", ":443", ":21", ":8080", ":0", ":65535", ":65536", ":00080", ":1a",
         ": 1", ":-1", ":99999999999", ":4000", ":1420", ":+1", "::1", ":0x50"]

PATHS = ["", "/", "/index.html", "/a/./b", "/a/../b", "/../..", "/%2e/", "/%2E%2e/x",
         "/a/.%2e", "/a/%2e.", "\\a\\b", "/a\\..\\b", "/C:/x", "/C|/x", "/c:", "/a b",
         "/ä", "/%zz", "//double", "/.//x", "/a/..", "/./", "/x/%2e%2E", "/{}^`|",
         "/\"<>", "/a/b/../../..", "/..\\x", "/%2f", "/.", "/..", "/...", "/a:b",
         "/\x00", "/\x7f", "/\u00a0", "/\U0001f600", "x", "./a", "../a", "a/../../b"]

QUERIES = ["", "?", "?a=b", "?a b", "?'\"<>`", "?ä", "?%zz", "?a?b", "?{}|\\^",
           "?\x00\x1f\x7f", "?#", "?a=b&c=d"]

FRAGMENTS = ["", "#", "#/mascot", "#/assistant", "#a b", "#`<>\"", "#ä", "#x#y", "#%",
             "#\x00", "#{}|^", "#?x"]

# Ill-formed UTF-8, spliced in as bytes.
BAD_BYTES = [b"\xff", b"\xc3", b"\xe2\x82", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
             b"\xc0\xaf", b"\xe0\x80\xaf", b"\xf0\x9f\x98"]

NOISE = ["\t", "\n", "\r", " ", "\x00", "\x1f", "\\", "/", "%", "@", ":", "#", "?", "[", "]",
         "."]


# Addresses pages really have, and opaque paths, which the parts above rarely build.
WHOLE = ["about:blank", "about:srcdoc", "data:text/html,<p>x</p>", "data:,a b ?c",
         "blob:http://127.0.0.1:1420/0b6f-11", "blob:dornix://localhost/x",
         "javascript:alert(1)", "javascript:a #b", "mailto:a ?x", "mailto:a  #x", "foo:a b",
         "foo: ", "foo:a\tb ?", "http://127.0.0.1:1420/#/mascot", "dornix://localhost/index.html",
         "dornix://localhost", "dornix:localhost/index.html", "dornix:///index.html",
         "http://localhost:1420", "http://[::1]:1420/", "https://127.0.0.1:1420/",
         "file:///C:/x/../..", "file://localhost/x", "file:C|/x", "file://C|/x", "file:/C|/../x",
         "non-special:/..//x", "foo://h/../..//x", "foo:/.//x"]


def compose(scheme, sep, user, host, port, path, query, fragment):
    return (scheme + ":" + sep + user + host + port + path + query + fragment).encode()


def systematic_inputs():
    """Every scheme against every host, and every host against the parts after it."""
    out = [text.encode() for text in WHOLE]
    for scheme in SCHEMES:
        for host in HOSTS:
            out.append(compose(scheme, "//", "", host, "", "/", "", ""))
    for host in HOSTS:
        for port in PORTS:
            out.append(compose("http", "//", "", host, port, "/x", "", ""))
    for scheme in ["http", "dornix", "file", "foo"]:
        for sep in SEPARATORS:
            for path in PATHS:
                out.append(compose(scheme, sep, "", "h" if sep else "", "", path, "?q", "#f"))
        for user in USERINFO:
            out.append(compose(scheme, "//", user, "localhost", ":1420", "/", "", ""))
        for query in QUERIES:
            for fragment in FRAGMENTS:
                out.append(compose(scheme, "//", "", "localhost", "", "/p", query, fragment))
    return out


def mutate(rng, data):
    """Splices noise, ill-formed bytes, case changes or white space into an input."""
    data = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        kind = rng.random()
        pos = rng.randint(0, len(data))
        if kind < 0.45:
            data[pos:pos] = rng.choice(NOISE).encode()
        elif kind < 0.55:
            data[pos:pos] = rng.choice(BAD_BYTES)
        elif kind < 0.7 and data:
            i = rng.randrange(len(data))
            c = data[i]
            if 0x41 <= c <= 0x5A or 0x61 <= c <= 0x7A:
                data[i] = c ^ 0x20
        elif kind < 0.8:
            data[0:0] = rng.choice([b" ", b"\t", b"\x01", b"\n "])
            data += rng.choice([b" ", b"\x1f", b"\r\n", b""])
        elif kind < 0.9 and data:
            i = rng.randrange(len(data))
            if data[i] == 0x2F:
                data[i] = 0x5C
        elif data:
            del data[rng.randrange(len(data))]
    return bytes(data)


def random_inputs(rng, count):
    out = []
    for _ in range(count):
        data = compose(rng.choice(SCHEMES), rng.choice(SEPARATORS), rng.choice(USERINFO),
                       rng.choice(HOSTS), rng.choice(PORTS), rng.choice(PATHS),
                       rng.choice(QUERIES), rng.choice(FRAGMENTS))
        if rng.random() < 0.5:
            data = mutate(rng, data)
        out.append(data)
    return out


def all_inputs():
    rng = random.Random(SEED)
    seen, out = set(), []
    for data in systematic_inputs() + random_inputs(rng, RANDOM_INPUTS):
        if data not in seen:
            seen.add(data)
            out.append(data)
    return out


def as_text(data):
    """The input as it is written in the listing: a string, ill-formed bytes as \\udcXX."""
    return data.decode("utf-8", "surrogateescape")


def run(command, inputs):
    feed = "".join(d.hex() + "\n" for d in inputs).encode()
    done = subprocess.run(command, input=feed, capture_output=True, timeout=120)
    if done.returncode != 0:
        raise SystemExit(f"{command[0]} failed ({done.returncode}): {done.stderr.decode()[:2000]}")
    lines = done.stdout.decode().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if len(lines) != len(inputs):
        raise SystemExit(f"{command[0]} answered {len(lines)} lines for {len(inputs)} inputs")
    return [json.loads(line) for line in lines]


def reading(parse):
    return "failure" if "failure" in parse else json.dumps(parse["href"])


def load_listing(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    listed = {}
    for group in doc["differences"]:
        if not group.get("reason"):
            raise SystemExit(f"{path}: a group of differences without a reason")
        for text in group["inputs"]:
            data = text.encode("utf-8", "surrogateescape")
            if data in listed:
                raise SystemExit(f"{path}: {json.dumps(text)} is listed twice")
            listed[data] = group["reason"]
    return listed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dump", required=True, help="path of the dornix-url-dump tool")
    parser.add_argument("--node", default="node")
    parser.add_argument("--listing", default=os.path.join(HERE, "url_expected_differences.json"))
    args = parser.parse_args()

    if shutil.which(args.node) is None:
        print(f"{args.node} is not installed")
        return 77
    inputs = all_inputs()
    ours = run([args.dump], inputs)
    theirs = run([args.node, os.path.join(HERE, "url_node.js")], inputs)
    listed = load_listing(args.listing)

    unlisted, differing = [], set()
    for data, a, b in zip(inputs, ours, theirs):
        if a == b:
            continue
        differing.add(data)
        if data not in listed:
            unlisted.append((data, a, b))
    stale = [data for data in listed if data not in differing]

    for data, a, b in unlisted:
        print(f"difference: {json.dumps(as_text(data))}")
        print(f"    ours      {reading(a)}")
        print(f"    reference {reading(b)}")
        if "failure" not in a and "failure" not in b:
            for key in sorted(set(a) - {"href"}):
                if a[key] != b.get(key):
                    print(f"    {key}: ours {json.dumps(a[key])}, reference {json.dumps(b.get(key))}")
    for data in stale:
        print(f"listed but no longer different: {json.dumps(as_text(data))}")
    print(f"{len(inputs)} inputs, {len(differing)} differ, {len(unlisted)} unlisted, "
          f"{len(stale)} listed in vain")
    return 1 if unlisted or stale else 0


if __name__ == "__main__":
    sys.exit(main())
