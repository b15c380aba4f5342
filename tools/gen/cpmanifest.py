"""The section reader shared by the code page data generators: a file of
sections that start with a line "[name]" or "[name] origin", "#" starting a
comment (not inside double quotes), blank lines ignored."""
import re


def strip_comment(line):
    """Cuts a "#" comment that is not inside double quotes."""
    quoted = False
    for i, c in enumerate(line):
        if c == '"':
            quoted = not quoted
        elif c == "#" and not quoted:
            return line[:i]
    return line


def read_sections(path, origins, fail):
    """{name: (origin or None, [lines])}; FAIL(message) is called on a
    malformed file and must not return."""
    sections, cur = {}, None
    with open(path, encoding="ascii") as f:
        for raw in f:
            line = strip_comment(raw.rstrip("\n")).strip()
            if not line:
                continue
            head = re.match(r"^\[([a-z0-9 -]+)\]\s*(\w+)?$", line)
            if head:
                cur = head.group(1)
                if cur in sections:
                    fail("section [%s] twice" % cur)
                if head.group(2) is not None and head.group(2) not in origins:
                    fail("section [%s]: unknown origin %s" % (cur, head.group(2)))
                sections[cur] = (head.group(2), [])
            elif cur is None:
                fail("text before the first section: %r" % line)
            else:
                sections[cur][1].append(line)
    return sections
