#!/usr/bin/env python3
"""Writes a synthetic patch_system_aggregation.json of about --size-mb megabytes, with
records shaped like the vendor's (UUID keys, several entries), and two filter files of
100 rows each: manual.csv (kb_id, os_id, architecture, tag) and exported.csv (id, kb_id, tag).
The data is random but fixed by --seed, so runs compare like with like."""

import argparse
import json
import os
import random
import uuid

OS_NAMES = [
    (59, "Windows 10"), (60, "Windows 10 Pro"), (61, "Windows 10 Enterprise"), (76, "Windows 11"),
    (77, "Windows 11 Pro"), (63, "Windows Server 2016"), (83, "Windows Server 2019"),
    (80, "Windows Server 2022"), (37, "Windows Server 2008 R2"), (56, "Windows Server 2012 R2"),
]
OS_INFO_VARIANTS = [
    "Microsoft {} Standard Edition", "{} Datacenter", "{}", "{} Version 21H2", "{} Version 22H2",
]
ARCHES = [("x86_64", "x64", "x64-based Systems"), ("x86_32", "x86", "x86-based Systems"),
          ("arm64", "arm64", "ARM64-based Systems")]
CATEGORIES = ["Security Updates", "Critical Updates", "Update Rollups", "Updates"]


def record(rng, kb, arch):
    word, short, systems = arch
    sha1 = "%040x" % rng.getrandbits(160)
    sha256 = "%064x" % rng.getrandbits(256)
    year, month = rng.randint(2015, 2024), rng.randint(1, 12)
    os_id, os_name = rng.choice(OS_NAMES)
    os_info = sorted({rng.choice(OS_INFO_VARIANTS).format(os_name) for _ in range(rng.randint(1, 4))})
    title = "%04d-%02d Cumulative Update for %s for %s (KB%d)" % (year, month, os_name, systems, kb)
    patch_id = str(uuid.UUID(int=rng.getrandbits(128), version=4))
    rec = {
        "_id": patch_id,
        "schema_version": "1.1",
        "product_name": os_name,
        "release_note_link": "https://support.example.com/help/%d" % kb,
        "release_date": "%02d/%02d/%04d" % (month, rng.randint(1, 28), year),
        "title": title,
        "description": "Install this update to resolve issues in Windows. " * rng.randint(1, 2),
        "requires_reboot": rng.choice(["yes", "no", "maybe"]),
        "vulnerabilities": ["CVE-%d-%d" % (year, rng.randint(1000, 99999)) for _ in range(rng.randint(0, 6))],
        "architectures": [word] if rng.random() < 0.7 else [],
        "kb_id": kb,
        "severity": rng.choice(["Critical", "Important", "Moderate", "Low", ""]),
        "download_link": {
            "link": "https://catalog.download.example.com/c/msdownload/update/software/secu/%04d/%02d/"
                    "windows10.0-kb%d-%s_%s.msu" % (year, month, kb, short, sha1),
            "architecture": short,
            "language": "",
            "sha1": sha1,
            "sha256": sha256,
        },
        "os_info": os_info,
        "vendor": "Microsoft",
        "category": rng.choice(CATEGORIES),
    }
    return patch_id, rec, os_id


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--size-mb", type=float, default=200)
    parser.add_argument("--entries", type=int, default=4)
    parser.add_argument("--seed", type=int, default=1103)
    parser.add_argument("--out", default=".")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    target = int(args.size_mb * 1024 * 1024)
    path = os.path.join(args.out, "patch_system_aggregation.json")

    kbs = [rng.randint(3000000, 5099999) for _ in range(60000)]
    chosen = []  # (uuid, kb, os_id, arch word) of every record; the filters sample them
    written = 0
    count = 0
    with open(path, "w", encoding="utf-8") as out:
        out.write('{"tarvin":[')
        written += 11
        per_entry = target // args.entries
        for e in range(args.entries):
            header = {"name": "patch_system_aggregation", "timestamp": 1706000000 + e, "time": "2024-01-23",
                      "copyright": "synthetic", "version": "1.1", "schema_version": "1.1",
                      "description": "generated for benchmarks"}
            head = ('' if e == 0 else ',') + '{"header":' + json.dumps(header) + ',"patch_system_aggregation":{'
            out.write(head)
            written += len(head)
            start = written
            first = True
            while written - start < per_entry:
                arch = rng.choice(ARCHES)
                patch_id, rec, os_id = record(rng, rng.choice(kbs), arch)
                text = ('' if first else ',') + json.dumps(patch_id) + ':' + json.dumps(rec, separators=(',', ':'))
                out.write(text)
                written += len(text)
                first = False
                count += 1
                chosen.append((patch_id, rec["kb_id"], os_id, arch[0]))
            out.write('}}')
            written += 2
        out.write(']}\n')

    chosen = rng.sample(chosen, min(90, len(chosen)))
    with open(os.path.join(args.out, "manual.csv"), "w", encoding="utf-8") as f:
        f.write("kb_id,os_id,architecture,tag\n")
        for i in range(100):
            if i < len(chosen):
                _, kb, os_id, arch = chosen[i]
                f.write("%d,%d,%s,tag-%d\n" % (kb, rng.choice([os_id, 0]), arch, i))
            else:
                f.write("%d,0,x86_64,missing-%d\n" % (rng.randint(9000000, 9999999), i))
    with open(os.path.join(args.out, "exported.csv"), "w", encoding="utf-8") as f:
        f.write("id,kb_id,tag\n")
        for i in range(100):
            if i < len(chosen):
                patch_id, kb, _, _ = chosen[i]
            else:
                patch_id, kb = str(uuid.UUID(int=rng.getrandbits(128), version=4)), 0
            f.write("%s,%d,tag-%d\n" % (patch_id, kb, i))
    print("%s: %d bytes, %d records in %d entries" % (path, os.path.getsize(path), count, args.entries))


if __name__ == "__main__":
    main()
