#!/usr/bin/env python3
"""read_only_cabinet.py IN OUT: a copy of the cabinet IN whose files all
carry the read-only attribute, as some packaging tools write them. The
CFFILE entries are not covered by any checksum, so only their attribute
words change."""
import struct
import sys

data = bytearray(open(sys.argv[1], "rb").read())
if data[:4] != b"MSCF":
    sys.exit("not a cabinet: " + sys.argv[1])
coff_files = struct.unpack_from("<I", data, 16)[0]
count = struct.unpack_from("<H", data, 28)[0]
offset = coff_files
for _ in range(count):
    # cbFile, uoffFolderStart, iFolder, date, time, attribs, then the name.
    attribs_at = offset + 14
    attribs = struct.unpack_from("<H", data, attribs_at)[0]
    struct.pack_into("<H", data, attribs_at, attribs | 0x01)
    offset = data.index(b"\0", offset + 16) + 1
open(sys.argv[2], "wb").write(bytes(data))
