#!/usr/bin/env python3
"""Writes a synthetic patch_aggregation.json of about --agg-mb megabytes and a
patch_associations.json of about --assoc-mb megabytes, shaped like the vendor's files:
thousands of products with several versions each (integer patch ids as keys, several
entries), several download links per record for architectures and languages, several
associations per patch id spread over the three association maps, and some Office
click-to-run records. Beside them, the filter files of the application flow:
manual.csv (200 rows), manual_50.csv (its first 50 rows) and exported.csv (200 rows).
The data is random but fixed by --seed, so runs compare like with like."""

import argparse
import json
import os
import random

VENDORS = ["Acme", "Globex", "Initech", "Umbrella", "Hooli", "Vandelay", "Stark", "Wayne", "Tyrell", "Cyberdyne",
           "Soylent", "Wonka", "Oscorp", "Aperture", "Massive", "Pied Piper", "Dunder", "Gringotts", "Monarch", "Nakatomi"]
KINDS = ["Editor", "Browser", "Player", "Reader", "Studio", "Toolkit", "Client", "Agent", "Viewer", "Runtime",
         "Manager", "Desktop", "Connect", "Notes", "Capture", "Sync", "Terminal", "Compiler", "Office Suite", "VPN"]
LANGS = ["en-US", "de-DE", "fr-FR", "es-ES", "ja-JP", "zh-CN", "zh_TW", "pt-BR", "it-IT", "ru-RU", "ko-KR", "nl"]
ARCH_LINKS = [("32-bit", "x86_32"), ("64-bit", "x86_64"), ("arm64", "arm64")]
EXTS = ["exe", "msi", "zip", "msix"]
OFFICE_IDS = [3894, 3676, 3242, 3244, 3029]
CHANNELS = ["Current", "MonthlyEnterprise", "SemiAnnual", "PerpetualVL2021", "PerpetualVL2024"]


def hexdigits(rng, n):
    return "%0*x" % (n, rng.getrandbits(n * 4))


def products(rng, count):
    names = set()
    while len(names) < count:
        names.add("%s %s %d" % (rng.choice(VENDORS), rng.choice(KINDS), rng.randint(1, 400)))
    return sorted(names)


def app_record(rng, patch_id, name, version, office):
    langs = rng.sample(LANGS, rng.randint(1, 4))
    arches = rng.sample(ARCH_LINKS, rng.randint(1, 3))
    links = []
    for word, _ in arches:
        for lang in langs:
            ext = rng.choice(EXTS)
            link = "https://download.example.com/%s/%s/%s-%s-%s.%s" % (
                name.replace(" ", "_").lower(), version, word, lang, hexdigits(rng, 8), ext)
            if rng.random() < 0.3:
                link += "?token=<marvek_token>"
            if rng.random() < 0.03:
                link = link.rsplit(".", 1)[0] + ".dmg"
            links.append({"link": link, "architecture": word if rng.random() < 0.8 else "",
                          "language": lang if rng.random() < 0.85 else "", "sha1": hexdigits(rng, 40),
                          "sha256": hexdigits(rng, 64)})
    year, month = rng.randint(2018, 2024), rng.randint(1, 12)
    return {
        "_id": patch_id,
        "schema_version": "1.2",
        "product_name": "Microsoft Office C2R" if office else name,
        "release_note_link": "https://vendor.example.com/notes/%d" % patch_id,
        "release_date": "%02d/%02d/%04d" % (month, rng.randint(1, 28), year),
        "title": "%s %s" % (name, version),
        "description": "Fixes security issues and improves stability. " * rng.randint(1, 4),
        "requires_reboot": rng.choice(["yes", "no"]),
        "vulnerabilities": ["CVE-%d-%d" % (year, rng.randint(1000, 99999)) for _ in range(rng.randint(0, 5))],
        "architectures": [a for _, a in arches] if rng.random() < 0.6 else ["x86_all"],
        "signature": "",
        "language": "",
        "architecture": "",
        "download_link": "",
        "sha256": "",
        "eula_link": "https://vendor.example.com/eula",
        "download_links": links,
        "language_default": rng.choice(["en-US", "en"]),
        "latest_version": version,
        "requires_uninstall_first": "no",
        "fresh_installable": rng.randint(0, 1),
        "channel": "",
        "product_release_id": "",
        "exclude_apps": "",
        "extension": "",
    }


def association(rng, assoc_id, patch_id, title, office):
    if office:
        signatures = rng.sample(OFFICE_IDS, rng.randint(1, 3))
        pattern = rng.choice(["^Current$", "Monthly.*", "SemiAnnual|Current", "0", ""])
    else:
        signatures = [rng.randint(1000, 999999) for _ in range(rng.randint(0, 3))]
        pattern = "0"
    return {
        "_id": assoc_id,
        "is_latest": rng.random() < 0.3,
        "v4_pid": rng.randint(1, 10 ** 6),
        "v4_signatures": signatures,
        "patch_id": patch_id,
        "title": title,
        "schema_version": "1.2",
        "os_deny": rng.choice(["", "windows 7", "windows server 2008"]),
        "channel_pattern": pattern,
        "arch": rng.choice(["", "", "x86_64", "x86_32", "arm64", "x64"]),
    }


class MapWriter:
    """Writes {"tarvin":[{<header>,"<map>":{...}}, ...]} member by member, a new entry
    every `per_entry` bytes, so the file size is met without holding the data."""

    def __init__(self, path, map_names, entries, target):
        self.out = open(path, "w", encoding="utf-8")
        self.map_names = map_names
        self.per_map = max(1, target // (entries * len(map_names)))
        self.entries = entries
        self.target = target
        self.written = 0
        self.entry = -1
        self.map = len(map_names)
        self.write('{"tarvin":[')

    def write(self, text):
        self.out.write(text)
        self.written += len(text)

    def full(self):
        return self.written >= self.target

    def add(self, key, value):
        if self.map == len(self.map_names) or self.written - self.map_start >= self.per_map:
            self.next_map()
        self.write(('' if self.first else ',') + json.dumps(key) + ':' + json.dumps(value, separators=(',', ':')))
        self.first = False

    def next_map(self):
        if self.map < len(self.map_names):
            self.write('}')
            self.map += 1
        if self.map >= len(self.map_names) or self.entry < 0:
            if self.entry >= 0:
                self.write('}')
            self.entry += 1
            header = {"name": "synthetic", "timestamp": 1706000000 + self.entry, "time": "2024-01-23",
                      "copyright": "synthetic", "version": "1.2", "schema_version": "1.2",
                      "description": "generated for benchmarks"}
            self.write((',' if self.entry > 0 else '') + '{"header":' + json.dumps(header))
            self.map = 0
        self.write(',' + json.dumps(self.map_names[self.map]) + ':{')
        self.map_start = self.written
        self.first = True

    def close(self):
        if self.map < len(self.map_names):
            self.write('}}')
        self.write(']}\n')
        self.out.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--agg-mb", type=float, default=150)
    parser.add_argument("--assoc-mb", type=float, default=50)
    parser.add_argument("--entries", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1103)
    parser.add_argument("--out", default=".")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    agg_target = int(args.agg_mb * 1024 * 1024)
    assoc_target = int(args.assoc_mb * 1024 * 1024)

    # About 2.2 KB a record: the product count follows the size, about three versions each.
    names = products(rng, max(50, agg_target // 2200 // 3))
    agg_path = os.path.join(args.out, "patch_aggregation.json")
    agg = MapWriter(agg_path, ["patch_aggregations"], args.entries, agg_target)
    records = []  # (patch id, product name, office)
    next_id = 100000
    while not agg.full():
        office = rng.random() < 0.01
        name = rng.choice(names)
        version = "%d.%d.%d" % (rng.randint(1, 130), rng.randint(0, 20), rng.randint(0, 9999))
        next_id += rng.randint(1, 3)
        agg.add(str(next_id), app_record(rng, next_id, name, version, office))
        records.append((next_id, name, office))
    agg.close()

    assoc_path = os.path.join(args.out, "patch_associations.json")
    assoc = MapWriter(assoc_path, ["patch_associations", "patch_associations_1.1", "patch_associations_1.2"],
                      args.entries, assoc_target)
    assoc_id = 0
    while not assoc.full():
        patch_id, name, office = rng.choice(records)
        for _ in range(rng.randint(1, 4)):
            assoc_id += 1
            assoc.add(str(assoc_id), association(rng, assoc_id, patch_id, "%s (%d)" % (name, assoc_id), office))
    assoc.close()

    # Filters: most name a product of the catalogue, some a product it lacks; a few Office rows.
    by_name = {}
    for patch_id, name, office in records:
        by_name.setdefault(name, []).append(patch_id)
    picked = rng.sample(sorted(by_name), 190)
    with open(os.path.join(args.out, "manual.csv"), "w", encoding="utf-8") as f:
        f.write("name,architecture,language,product_release_id,channel,exclude_apps\n")
        for i in range(200):
            arch = rng.choice(["32-bit", "64-bit", "arm64"])
            lang = rng.choice(LANGS + ["", "n/a"])
            if i % 40 == 7:
                f.write("Microsoft Office %s (x64),64-bit,%s,ProPlusRetail,%s,Groove\n" %
                        (rng.choice(["2021", "2019", "2016", "2024"]), lang, rng.choice(CHANNELS)))
            elif i < len(picked):
                f.write("%s%s,%s,%s,,,\n" % (picked[i], rng.choice(["", " (x64)", " 64-bit"]), arch, lang))
            else:
                f.write("Missing Product %d,%s,%s,,,\n" % (i, arch, lang))
    with open(os.path.join(args.out, "manual.csv"), encoding="utf-8") as f:
        lines = f.readlines()
    with open(os.path.join(args.out, "manual_50.csv"), "w", encoding="utf-8") as f:
        f.writelines(lines[:51])
    with open(os.path.join(args.out, "exported.csv"), "w", encoding="utf-8") as f:
        f.write("Analog ID,Version,Signature,Architecture,Language,Name,Channels,Product Release IDs,Excluded Apps\n")
        for i in range(200):
            sample = rng.sample(records, rng.randint(1, 4))
            ids = ";".join(str(p) for p, _, _ in sample)
            if i % 25 == 3:
                ids += ";999999999"  # an id the catalogue lacks
            signature = str(rng.choice(OFFICE_IDS)) if i % 40 == 11 else str(rng.randint(1000, 999999))
            arches = ",".join(rng.sample(["32-bit", "64-bit", "arm64"], rng.randint(1, 2)))
            langs = ";".join(rng.sample(LANGS, rng.randint(1, 3)))
            f.write('"%s",%d.0,%s,"%s","%s",%s,Current,ProPlusRetail,\n' % (ids, i, signature, arches, langs,
                                                                            sample[0][1]))
    print("%s: %d bytes, %d records; %s: %d bytes, %d associations" % (
        agg_path, os.path.getsize(agg_path), len(records), assoc_path, os.path.getsize(assoc_path), assoc_id))


if __name__ == "__main__":
    main()
