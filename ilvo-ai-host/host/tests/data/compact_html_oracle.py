#!/usr/bin/env python3
"""Checks compact captured HTML with html5lib.

Reads a JSON list of [original, compact] pairs on standard input and prints a
JSON list with one verdict per pair: null when the compact form keeps exactly
the text outside head, script, style, noscript and template (white space
runs compared as one space) and holds none of those elements, else why not.
"""
import json
import sys

import html5lib

REMOVED = {"head", "script", "style", "noscript", "template"}


def local(tag):
    return tag.rsplit("}", 1)[-1] if isinstance(tag, str) else None


def text_outside_removed(node, out):
    if local(node.tag) in REMOVED:
        return
    if isinstance(node.tag, str) and node.text:
        out.append(node.text)
    for child in node:
        text_outside_removed(child, out)
        if child.tail:
            out.append(child.tail)


def removed_elements(node):
    found = []
    for element in node.iter():
        name = local(element.tag)
        if name in REMOVED and (name != "head" or len(element) or (element.text or "").strip()):
            found.append(name)
    return found


def squeeze(parts):
    return " ".join("".join(parts).split())


def verdict(original, compact):
    before, after = [], []
    text_outside_removed(html5lib.parse(original), before)
    tree = html5lib.parse(compact)
    text_outside_removed(tree, after)
    if squeeze(before) != squeeze(after):
        return "text differs: %r vs %r" % (squeeze(before), squeeze(after))
    left = removed_elements(tree)
    if left:
        return "still holds " + ", ".join(left)
    return None


print(json.dumps([verdict(o, c) for o, c in json.load(sys.stdin)]))
