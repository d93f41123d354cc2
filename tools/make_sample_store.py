#!/usr/bin/env python3
"""Generates a sample daily resource store and package object store in a folder.

The folder is meant to be served as the web root of a loopback server (see
sample_store_server). Everything is derived from a small description file
(sample-store.json beside this script) and the base address the server answers
on, because the catalogue links the installers with absolute addresses. The same
description, base address and size scale always give the same bytes.

Layout of the generated folder:

  tarvin/windows/daily_update_resource/          the latest set
      daily_sdk_resource_metadata.json
      patch.dat  wuo.dat  vmod-zq.dat
      patch_system_aggregation.json  patch_aggregation.json  patch_associations.json
  tarvin/windows/daily_update_resource/<yyyymmdd>/   one older set per dated_sets entry
  <bucket>/production/patch/patch.zip, patch.yml
  <bucket>/production/vulnerability/vulnerability.zip, vulnerability.yml
  downloads/<yyyy>/<mm>/<installer>               system installers
  downloads/apps/<installer>                      application installers anyone may fetch
  secure/...                                      the download host that wants the access token:
      secure/apps/<installer>                         links with ?token=<marvek_token>
      secure/blobs/<installer>                        behind a link without a file name, named
                                                      by a Content-Disposition header
  mirror/<installer>                              where a link without a file name redirects to
  pr/wsus/setup.exe                               the Office CDN's deployment tool
  pr/c2r/<version>/office/data/...                Office source files
  office-filelists/<Channel>/<Arch>/<version>/<lid>.json
                                                  the Office file-list service's answers
  sample-store-routes.txt                         the rules of the hosts above, for the server
                                                  (tests/support/sample_store.h); never served

The service addresses to give the tool are printed on standard output as
PELKO_RESOURCE_STORE_URL=..., PELKO_PACKAGE_STORE_URL=..., PELKO_OFFICE_CDN_URL=... and
PELKO_OFFICE_FILELIST_URL=... lines, and the access token as PATCH_DOWNLOAD_TOKEN=....
"""

import argparse
import datetime
import hashlib
import io
import json
import os
import re
import sys
import urllib.parse
import zipfile

RESOURCE_DIR = "tarvin/windows/daily_update_resource"
DATABASE_FILES = ("patch.dat", "wuo.dat", "vmod-zq.dat")
CATALOGUE_FILES = ("patch_system_aggregation.json", "patch_aggregation.json", "patch_associations.json")
BLOCK = 1 << 20
TOKEN_PLACEHOLDER = "<marvek_token>"
ROUTES_FILE = "sample-store-routes.txt"
SECURE_PREFIX = "secure"
OFFICE_SETUP_PATH = "pr/wsus/setup.exe"
FILELIST_PATH = "/api/filelist"
FILELIST_DIR = "office-filelists"
# How the tool finds an installer's file name in a link; links must give the names we mean.
FILENAME_REGEX = re.compile(r"(?:file=)?([^/\\?&]+?\.[a-zA-Z0-9]{2,8})(?:[&?$]|$)")
OFFICE_LCIDS = {"en-us": "1033", "de-de": "1031", "fr-fr": "1036", "es-es": "3082", "ja-jp": "1041"}


class DescriptionError(Exception):
    pass


# ---------------------------------------------------------------------------
# Deterministic content


def filler_blocks(seed, size, compressible=False):
    """Yields `size` bytes that depend only on `seed`: a readable first line, then noise.

    Noise keeps the installers incompressible, so packed archives are about as large as
    the installers they hold, which is what packaging is sized against. `compressible`
    writes the noise as hexadecimal text instead, which Deflate halves, slowly: for tests
    that need packing to take a while.
    """
    header = f"PELKO SAMPLE FILE {seed}\n".encode()[:size]
    yield header
    remaining = size - len(header)
    index = 0
    while remaining > 0:
        n = min(BLOCK, remaining)
        noise = hashlib.shake_256(f"{seed}\0{index}".encode())
        yield noise.hexdigest((n + 1) // 2)[:n].encode() if compressible else noise.digest(n)
        remaining -= n
        index += 1


def write_stream(path, blocks):
    """Writes the blocks to `path`; returns (size, sha1 hex, sha256 hex)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    sha1, sha256, size = hashlib.sha1(), hashlib.sha256(), 0
    with open(path, "wb") as out:
        for block in blocks:
            out.write(block)
            sha1.update(block)
            sha256.update(block)
            size += len(block)
    return size, sha1.hexdigest(), sha256.hexdigest()


def write_bytes(path, data):
    return write_stream(path, [data])


def json_bytes(value):
    return (json.dumps(value, indent=2, ensure_ascii=False) + "\n").encode("utf-8")


def deterministic_zip(members, stamp):
    """A ZIP of (name, bytes) members with fixed times and attributes."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            info.create_system = 3
            archive.writestr(info, data, compresslevel=6)
    return buffer.getvalue()


# ---------------------------------------------------------------------------
# Description checks


def parse_set_date(text, what):
    if not re.fullmatch(r"\d{8}", text or ""):
        raise DescriptionError(f"{what} must be a date written yyyymmdd, got {text!r}")
    try:
        return datetime.datetime.strptime(text, "%Y%m%d").replace(tzinfo=datetime.timezone.utc)
    except ValueError as err:
        raise DescriptionError(f"{what} {text!r} is not a date: {err}") from None


def parse_release_date(text, what):
    try:
        return datetime.datetime.strptime(text, "%m/%d/%Y")
    except (TypeError, ValueError):
        raise DescriptionError(f"{what}: release_date must be mm/dd/yyyy, got {text!r}") from None


def safe_file_name(name, what):
    # Names become both URL path parts and local file names.
    if not isinstance(name, str) or not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9._+-]*", name):
        raise DescriptionError(f"{what}: file name {name!r} must be letters, digits, '.', '_', '+' or '-'")
    return name


def scaled(size, scale, what):
    if not isinstance(size, int) or isinstance(size, bool) or size <= 0:
        raise DescriptionError(f"{what}: size must be a positive integer, got {size!r}")
    return max(1, round(size * scale))


def normalise_base_url(text):
    parts = urllib.parse.urlsplit(text)
    if parts.scheme not in ("http", "https") or not parts.netloc:
        raise DescriptionError(f"base address must be http(s)://host[:port], got {text!r}")
    if parts.query or parts.fragment or any(c.isspace() for c in text):
        raise DescriptionError(f"base address must have no query, fragment or blanks, got {text!r}")
    return text.rstrip("/")


def link_query(patch, what):
    # Hosts that sign their links put the signature in a query after the installer's name.
    query = patch.get("link_query", "")
    if not isinstance(query, str) or any(c.isspace() or c in "#?" for c in query):
        raise DescriptionError(f"{what}: link_query must be text without blanks, '?' or '#', got {query!r}")
    return f"?{query}" if query else ""


def check_links_name_one_kb(system_records):
    # The lookup also accepts a record whose link merely contains the filter's KB number,
    # so a link that happens to contain another record's number would make a filter pick
    # a patch it does not name.
    numbers = {str(r["kb_id"]) for r in system_records}
    for record in system_records:
        link = record["download_link"]["link"]
        for number in numbers:
            if number != str(record["kb_id"]) and number in link:
                raise DescriptionError(
                    f"the link of {record['_id']} ({link}) contains KB number {number} of another record")


# ---------------------------------------------------------------------------
# Store parts


def catalogue_header(name, set_time, description):
    return {
        "name": name,
        "timestamp": int(set_time.timestamp()),
        "time": set_time.strftime("%Y-%m-%dT%H:%M:%SZ"),
        "copyright": "Sample data for testing; not a real catalogue",
        "version": set_time.strftime("%Y.%m.%d"),
        "schema_version": "1.2",
        "description": description,
    }


def build_system_installers(desc, root, base, scale):
    """Writes every system installer; returns the records and the store paths written."""
    system_records, seen_ids, seen_files = {}, set(), set()
    for index, patch in enumerate(desc.get("system_patches", [])):
        what = f"system_patches[{index}]"
        for key in ("id", "kb_id", "title", "os_info", "arch", "release_date", "file", "size"):
            if key not in patch:
                raise DescriptionError(f"{what}: missing {key!r}")
        analog_id = patch["id"]
        if analog_id in seen_ids:
            raise DescriptionError(f"{what}: id {analog_id} is used twice")
        seen_ids.add(analog_id)
        if not isinstance(patch["kb_id"], int) or patch["kb_id"] <= 0:
            raise DescriptionError(f"{what}: kb_id must be a positive integer")
        released = parse_release_date(patch["release_date"], what)
        file_name = safe_file_name(patch["file"], what)
        rel_path = f"downloads/{released:%Y}/{released:%m}/{file_name}"
        if rel_path in seen_files:
            raise DescriptionError(f"{what}: installer {file_name} is used twice")
        seen_files.add(rel_path)
        size, sha1, sha256 = write_stream(os.path.join(root, rel_path),
                                          filler_blocks(file_name, scaled(patch["size"], scale, what),
                                                        patch.get("compressible", False)))
        listed_sha1 = sha1
        if patch.get("sha1_style") == "upper-padded":
            # Some catalogue entries carry the digest in capitals with stray blanks.
            listed_sha1 = f" {sha1.upper()} "
        record = {
            "schema_version": "1.0",
            "product_name": patch.get("product_name", ""),
            "release_note_link": f"{base}/release-notes/kb{patch['kb_id']}",
            "release_date": patch["release_date"],
            "title": patch["title"],
            "description": f"Install this update to resolve issues in {patch.get('product_name', 'Windows')}.",
            "requires_reboot": "yes",
            "vulnerabilities": patch.get("vulnerabilities", []),
        }
        if patch.get("architectures"):
            record["architectures"] = patch["architectures"]
        record.update({
            "_id": analog_id,
            "kb_id": patch["kb_id"],
            "severity": patch.get("severity", ""),
            "download_link": {
                "link": f"{base}/{rel_path}" + link_query(patch, what),
                "architecture": patch["arch"],
                "language": "",
                "sha1": listed_sha1,
                "sha256": sha256,
            },
            "os_info": patch["os_info"],
            "vendor": patch.get("vendor", "Microsoft"),
            "category": patch.get("category", ""),
            "tag": "",
        })
        system_records[analog_id] = record
    check_links_name_one_kb(list(system_records.values()))

    return system_records, seen_files


def check_token(token):
    # The token goes into query strings as it is, and the server's rules file is split at blanks.
    if not isinstance(token, str) or not re.fullmatch(r"[A-Za-z0-9._-]+", token):
        raise DescriptionError("download_token must be letters, digits, '.', '_' or '-'")
    return token


def check_route(route, what):
    # A route stands for a link without a file name: nothing in it may look like one.
    if not isinstance(route, str) or not re.fullmatch(r"[A-Za-z0-9_-]+(/[A-Za-z0-9_-]+)*", route):
        raise DescriptionError(f"{what}: route {route!r} must be words of letters, digits, '_' or '-' "
                               "separated by '/'")
    return route


def name_in_link(link, token):
    """The file name the tool takes from `link` once the token is in it, or None."""
    match = FILENAME_REGEX.search(link.replace(TOKEN_PLACEHOLDER, token))
    return match.group(1) if match else None


def build_office(desc, root, base, scale):
    """Writes the Office CDN's files and the file-list service's answers; returns the setup tool's link."""
    office = desc.get("office", {})
    size, sha1, sha256 = write_stream(os.path.join(root, OFFICE_SETUP_PATH),
                                      filler_blocks("setup.exe", scaled(office.get("setup_tool_size", 12288),
                                                                        scale, "office.setup_tool_size")))
    setup = {"link": f"{base}/{OFFICE_SETUP_PATH}", "sha1": sha1, "sha256": sha256}
    for index, build in enumerate(office.get("builds", [])):
        what = f"office.builds[{index}]"
        version = build.get("version", "")
        if not re.fullmatch(r"\d+(\.\d+)+", version):
            raise DescriptionError(f"{what}: version must be dotted numbers, got {version!r}")
        for key in ("channels", "architectures", "languages"):
            values = build.get(key)
            if not values or not all(isinstance(v, str) and re.fullmatch(r"[A-Za-z0-9-]+", v) for v in values):
                raise DescriptionError(f"{what}: {key} must be a list of words")
        file_size = scaled(build.get("size", 8192), scale, what)
        for arch in build["architectures"]:
            if arch not in ("x64", "x86"):
                raise DescriptionError(f"{what}: architecture {arch!r} must be x64 or x86")
            bits = arch[1:] if arch == "x64" else "32"
            # (relativePath, name): the shared files of the build and architecture, then one per language.
            shared = [("office\\data\\", f"v{bits}_{version}.cab"),
                      (f"office\\data\\{version}\\", f"i{bits}0.cab"),
                      (f"office\\data\\{version}\\", f"stream.{arch}.x-none.dat")]
            for lid in build["languages"]:
                lcid = OFFICE_LCIDS.get(lid)
                if lcid is None:
                    raise DescriptionError(f"{what}: language {lid!r} must be one of {sorted(OFFICE_LCIDS)}")
                files = []
                for relative, name in shared + [(f"office\\data\\{version}\\", f"stream.{arch}.{lid}.dat")]:
                    rel_path = f"pr/c2r/{version}/" + relative.replace("\\", "/") + name
                    written = write_stream(os.path.join(root, rel_path), filler_blocks(rel_path, file_size))
                    files.append({
                        "url": f"{base}/{rel_path}",
                        "name": name,
                        "relativePath": relative,
                        "hashLocation": "",
                        "hashAlgorithm": "",
                        "lcid": lcid if name.endswith(f".{lid}.dat") else "0",
                        "size": written[0],
                        "sha256": written[2],
                    })
                for channel in build["channels"]:
                    answer = {
                        "channel": channel,
                        "version": version,
                        "architecture": arch,
                        "lcids": lcid,
                        "baseUrl": f"{base}/pr/c2r/{version}",
                        "files": files,
                    }
                    # The service starts its answers with a byte-order mark.
                    write_bytes(os.path.join(root, FILELIST_DIR, channel, arch, version, f"{lid}.json"),
                                b"\xef\xbb\xbf" + json_bytes(answer))
    return setup


def build_app_installers(desc, root, base, scale, seen_files, token, setup_tool):
    """Writes every application installer; returns the records, the associations and the server rules."""
    app_records = {}
    associations = {"patch_associations": {}, "patch_associations_1.1": {}, "patch_associations_1.2": {}}
    rules = [f"token {token}", f"token-prefix /{SECURE_PREFIX}/"]
    for index, patch in enumerate(desc.get("app_patches", [])):
        what = f"app_patches[{index}]"
        for key in ("id", "product_name", "title", "latest_version", "release_date", "downloads", "association"):
            if key not in patch:
                raise DescriptionError(f"{what}: missing {key!r}")
        if not isinstance(patch["id"], int) or str(patch["id"]) in app_records:
            raise DescriptionError(f"{what}: id must be a unique integer")
        parse_release_date(patch["release_date"], what)
        links = []
        for link_index, download in enumerate(patch["downloads"]):
            link_what = f"{what}.downloads[{link_index}]"
            if download.get("office_setup_tool"):
                links.append({
                    "link": setup_tool["link"],
                    "architecture": download.get("architecture", ""),
                    "language": download.get("language", ""),
                    "sha1": setup_tool["sha1"],
                    "sha256": setup_tool["sha256"],
                })
                continue
            file_name = safe_file_name(download.get("file"), link_what)
            host = download.get("host", "public")
            if host == "public":
                rel_path = f"downloads/apps/{file_name}"
                link = f"{base}/{rel_path}"
            elif host == "token":
                rel_path = f"{SECURE_PREFIX}/apps/{file_name}"
                link = f"{base}/{rel_path}?token={TOKEN_PLACEHOLDER}"
            elif host in ("content-disposition", "redirect"):
                route = f"/{SECURE_PREFIX}/" + check_route(download.get("route"), link_what)
                link = f"{base}{route}?token={TOKEN_PLACEHOLDER}"
                if any(rule.split()[1] == route for rule in rules[2:]):
                    raise DescriptionError(f"{link_what}: route {route} is used twice")
                if host == "content-disposition":
                    rel_path = f"{SECURE_PREFIX}/blobs/{file_name}"
                    rules.append(f"disposition {route} {rel_path} {file_name}")
                else:
                    rel_path = f"mirror/{file_name}"
                    rules.append(f"redirect {route} /{rel_path}")
                    if name_in_link(f"{base}/{rel_path}", token) != file_name:
                        raise DescriptionError(f"{link_what}: the redirect target does not name {file_name}")
            else:
                raise DescriptionError(f"{link_what}: host must be public, token, content-disposition or redirect")
            found = name_in_link(link, token)
            wanted = None if host in ("content-disposition", "redirect") else file_name
            if found != wanted:
                raise DescriptionError(f"{link_what}: the tool would name the file {found!r} from {link}")
            if rel_path in seen_files:
                raise DescriptionError(f"{link_what}: installer {file_name} is used twice")
            seen_files.add(rel_path)
            size, sha1, sha256 = write_stream(os.path.join(root, rel_path),
                                              filler_blocks(file_name, scaled(download.get("size"), scale, link_what)))
            links.append({
                "link": link,
                "architecture": download.get("architecture", ""),
                "language": download.get("language", ""),
                "sha1": sha1,
                "sha256": sha256,
            })
        association = patch["association"]
        if association.get("list") not in associations:
            raise DescriptionError(f"{what}: association list must be one of {sorted(associations)}")
        signatures = association.get("v4_signatures", [])
        app_records[str(patch["id"])] = {
            "schema_version": "1.0",
            "product_name": patch["product_name"],
            "release_note_link": f"{base}/release-notes/app-{patch['id']}",
            "release_date": patch["release_date"],
            "title": patch["title"],
            "description": f"{patch['product_name']} {patch['latest_version']}",
            "requires_reboot": "no",
            "vulnerabilities": patch.get("vulnerabilities", []),
            "architectures": patch.get("architectures", []),
            "signature": patch.get("signature", str(signatures[0]) if signatures else ""),
            "_id": patch["id"],
            "eula_link": "",
            "download_links": links,
            "language_default": patch.get("language_default", "en-US"),
            "latest_version": patch["latest_version"],
            "requires_uninstall_first": "no",
            "fresh_installable": 1,
        }
        associations[association["list"]][str(association.get("_id", patch["id"]))] = {
            "_id": association.get("_id", patch["id"]),
            "is_latest": True,
            "v4_pid": association.get("v4_pid", 0),
            "v4_signatures": signatures,
            "patch_id": patch["id"],
            "title": association.get("title", patch["title"]),
            "schema_version": "1.2",
            "os_deny": "",
            "channel_pattern": association.get("channel_pattern", "0"),
            "arch": association.get("arch", ""),
        }
    rules.append(f"filelist {FILELIST_PATH} {FILELIST_DIR}")
    return app_records, associations, rules


def write_rules(root, rules):
    # Replaced whole, since a running server reads it on every request.
    path = os.path.join(root, ROUTES_FILE)
    write_bytes(path + ".tmp", ("\n".join(rules) + "\n").encode())
    os.replace(path + ".tmp", path)


def build_resource_set(folder, set_name, set_time, desc, scale, system_records, app_records, associations):
    """Writes one daily set (database files, catalogues, metadata); returns the database bytes."""
    sizes = desc.get("database_files", {})
    written, database_bytes = {}, {}
    for name in DATABASE_FILES:
        size = scaled(sizes.get(name, 4096), scale, f"database_files.{name}")
        data = b"".join(filler_blocks(f"{name} {set_name}", size))
        database_bytes[name] = data
        written[name] = write_bytes(os.path.join(folder, name), data)
    catalogues = {
        "patch_system_aggregation.json": {"tarvin": [{
            "header": catalogue_header("patch_system_aggregation", set_time, "Operating-system patches"),
            "patch_system_aggregation": system_records,
        }]},
        "patch_aggregation.json": {"tarvin": [{
            "header": catalogue_header("patch_aggregation", set_time, "Application patches"),
            "patch_aggregations": app_records,
        }]},
        "patch_associations.json": {"tarvin": [dict(
            header=catalogue_header("patch_associations", set_time, "Application patch associations"),
            **associations)]},
    }
    for name, value in catalogues.items():
        written[name] = write_bytes(os.path.join(folder, name), json_bytes(value))

    metadata = {}
    for index, name in enumerate(DATABASE_FILES + CATALOGUE_FILES):
        entry = {"sha256": written[name][2], "published_time": int(set_time.timestamp()) + 300 * index}
        if name in DATABASE_FILES:
            entry["version"] = f"{set_time:%Y.%m.%d}.1"
        metadata[name] = entry
    write_bytes(os.path.join(folder, "daily_sdk_resource_metadata.json"), json_bytes(metadata))
    return database_bytes


def build_database_packages(root, bucket, set_name, set_time, database_bytes):
    stamp = (set_time.year, set_time.month, set_time.day, set_time.hour, set_time.minute, 0)
    groups = {"patch": ("patch.dat", "wuo.dat"), "vulnerability": ("vmod-zq.dat",)}
    for package, members in groups.items():
        folder = os.path.join(root, bucket, "production", package)
        archive = deterministic_zip([(m, database_bytes[m]) for m in members], stamp)
        _, _, archive_sha256 = write_bytes(os.path.join(folder, f"{package}.zip"), archive)
        lines = [
            f"name: {package}",
            f'version: "{set_name}"',
            f"published_time: {int(set_time.timestamp())}",
            f'file: "{package}.zip"',
            f"size: {len(archive)}",
            f'hash_sha256: "{archive_sha256}"',
            "contents:",
        ]
        for member in members:
            lines.append(f'    - name: "{member}"')
            lines.append(f"      size: {len(database_bytes[member])}")
            lines.append(f'      hash_sha256: "{hashlib.sha256(database_bytes[member]).hexdigest()}"')
        write_bytes(os.path.join(folder, f"{package}.yml"), ("\n".join(lines) + "\n").encode())


def generate(desc, root, base, scale):
    latest = desc.get("latest_date")
    latest_time = parse_set_date(latest, "latest_date").replace(hour=2)
    dated = desc.get("dated_sets", [])
    bucket = desc.get("bucket", "sample-bucket")
    if not re.fullmatch(r"[a-z0-9][a-z0-9.-]*", bucket):
        raise DescriptionError(f"bucket {bucket!r} must be lower-case letters, digits, '.' or '-'")

    token = check_token(desc.get("download_token", "sample-token"))
    system_records, seen_files = build_system_installers(desc, root, base, scale)
    setup_tool = build_office(desc, root, base, scale)
    app_records, associations, rules = build_app_installers(desc, root, base, scale, seen_files, token,
                                                            setup_tool)
    resource_root = os.path.join(root, RESOURCE_DIR)
    latest_db = build_resource_set(resource_root, latest, latest_time, desc, scale,
                                   system_records, app_records, associations)
    for date in dated:
        set_time = parse_set_date(date, "dated_sets entry").replace(hour=2)
        if date == latest:
            raise DescriptionError(f"dated set {date} is the latest date")
        build_resource_set(os.path.join(resource_root, date), date, set_time, desc, scale,
                           system_records, app_records, associations)
    build_database_packages(root, bucket, latest, latest_time, latest_db)
    write_rules(root, rules)
    return bucket, token


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--base-url", required=True,
                        help="address the store will be served at, e.g. http://127.0.0.1:8080")
    parser.add_argument("--out", required=True, help="folder to write the store into (created if missing)")
    parser.add_argument("--description", default=os.path.join(here, "sample-store.json"),
                        help="store description (default: sample-store.json beside this script)")
    parser.add_argument("--size-scale", type=float, default=1.0,
                        help="multiply every installer and database size by this factor (default 1)")
    parser.add_argument("--overwrite", action="store_true",
                        help="write into a folder that already holds files (existing files are replaced, none removed)")
    args = parser.parse_args(argv)

    try:
        if not args.size_scale > 0:
            raise DescriptionError("--size-scale must be above 0")
        base = normalise_base_url(args.base_url)
        if os.path.isdir(args.out) and os.listdir(args.out) and not args.overwrite:
            raise DescriptionError(f"{args.out} is not empty (use --overwrite to write into it)")
        with open(args.description, encoding="utf-8") as handle:
            desc = json.load(handle)
        os.makedirs(args.out, exist_ok=True)
        bucket, token = generate(desc, args.out, base, args.size_scale)
    except (DescriptionError, OSError, json.JSONDecodeError) as err:
        print(f"make_sample_store: {err}", file=sys.stderr)
        return 1
    print(f"PELKO_RESOURCE_STORE_URL={base}")
    print(f"PELKO_PACKAGE_STORE_URL={base}/{bucket}")
    print(f"PELKO_OFFICE_CDN_URL={base}")
    print(f"PELKO_OFFICE_FILELIST_URL={base}")
    print(f"PATCH_DOWNLOAD_TOKEN={token}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
