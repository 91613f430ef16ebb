#!/usr/bin/env python3
"""Every relative link [x](target#anchor) of the given Markdown files resolves: the file exists and
the anchor is a heading of it as GitHub makes them (lower case, punctuation but - and _ dropped,
spaces to -, -N for repeats) or an <a name>. Usage: check_markdown_links.py FILE.md..."""
import re, sys, os, unicodedata
def slugs(path):
    out, seen, fence = set(), {}, False
    for line in open(path, encoding='utf-8'):
        if line.startswith('```'): fence = not fence; continue
        m = None if fence else re.match(r'^(#{1,6})\s+(.*?)\s*#*\s*$', line)
        if not m: continue
        text = re.sub(r'\[([^\]]*)\]\([^)]*\)', r'\1', m.group(2))  # link text only
        s = ''.join(c for c in text.lower() if c in ' -_' or unicodedata.category(c)[0] in 'LN')
        s = s.replace(' ', '-')
        n = seen.get(s, 0); seen[s] = n + 1
        out.add(s if n == 0 else f'{s}-{n}')
    for a in re.findall(r'<a (?:name|id)="([^"]+)"', open(path, encoding='utf-8').read()):
        out.add(a)
    return out
bad = 0
for path in sys.argv[1:]:
    text = open(path, encoding='utf-8').read()
    text = re.sub(r'```.*?```', '', text, flags=re.S)
    text = re.sub(r'`[^`\n]*`', '', text)
    for target in re.findall(r'\]\(([^)\s]+)\)', text):
        if re.match(r'[a-z]+:', target): continue
        file, _, anchor = target.partition('#')
        dest = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
        if not os.path.exists(dest):
            print(f'{path}: {target}: no file {dest}'); bad += 1; continue
        if anchor and dest.endswith('.md') and anchor not in slugs(dest):
            print(f'{path}: {target}: no anchor #{anchor} in {dest}'); bad += 1
print(f'{bad} broken'); sys.exit(bad > 0)
