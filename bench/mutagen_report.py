"""The mutagen peer: the same fields for every entry of a folder, as its users would loop."""
import os
import sys

import mutagen


def first(tags, *keys):
    for key in keys:
        try:
            value = tags[key]
        except (KeyError, ValueError, TypeError):
            continue
        return str(value[0] if isinstance(value, list) else value)
    return ""


folder = sys.argv[1]
out = sys.stdout
for name in os.listdir(folder):
    path = os.path.join(folder, name)
    fields = [""] * 6
    rate = bitrate = length = 0
    try:
        f = mutagen.File(path, easy=True)
    except Exception:
        f = None
    if f is not None:
        tags = f.tags or {}
        fields = [first(tags, "artist"), first(tags, "title"), first(tags, "album"),
                  first(tags, "tracknumber"), first(tags, "date"), first(tags, "genre")]
        info = f.info
        rate = getattr(info, "sample_rate", 0)
        bitrate = getattr(info, "bitrate", 0) // 1000
        length = round(getattr(info, "length", 0) * 1000)
    out.write("\t".join([path, *fields, str(rate), str(bitrate), str(length)]) + "\n")
