#!/usr/bin/env python3
"""mbox_read.py MBOX OUTDIR

Reads MBOX with Python's own mailbox module, a reader independent of
tavo-export, and writes what it finds into OUTDIR: "count", the number of
messages; for message i (from 0, in the file's order) "i.from", the text of
its separator line after "From ", and "i", its bytes with the mboxrd quoting
taken off (one '>' less on every line that matches ^>+From ).
"""
import mailbox
import os
import re
import sys

UNQUOTE = re.compile(rb'^>(>*From )', re.MULTILINE)


def main():
    path, out = sys.argv[1], sys.argv[2]
    box = mailbox.mbox(path, create=False)
    keys = sorted(box.keys())
    with open(os.path.join(out, 'count'), 'w') as f:
        f.write(str(len(keys)))
    for i, key in enumerate(keys):
        separator, _, message = box.get_bytes(key, from_=True).partition(b'\n')
        if not separator.startswith(b'From '):
            sys.exit('message %d: no separator line' % i)
        with open(os.path.join(out, '%d.from' % i), 'wb') as f:
            f.write(separator[5:])
        with open(os.path.join(out, str(i)), 'wb') as f:
            f.write(UNQUOTE.sub(rb'\1', message))
    box.close()


if __name__ == '__main__':
    main()
