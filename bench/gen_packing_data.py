#!/usr/bin/env python3
"""Generates downloaded-patch folders for the packing benchmark (never committed).

Each <out>/<set>/1103/<id>/ holds one installer and the metadata.json naming it, as a download
leaves it (packing takes nothing else): in the random set of random bytes (as compressed
installers are), in the text set compressible (logs, XML, CSV-like text).
"""
import argparse
import json
import os
import random
import uuid

CHUNK = 1 << 20


def write_random(path, size):
    with open(path, 'wb') as f:
        left = size
        while left:
            n = min(CHUNK, left)
            f.write(os.urandom(n))
            left -= n


def text_blocks(rng, count):
    words = ['update', 'security', 'cumulative', 'windows', 'server', 'x64', 'kb5034441', 'installer',
             'component', 'servicing', 'stack', 'package', 'manifest', 'version', '10.0.20348', 'amd64',
             'msil', 'neutral', 'wow64', 'resources', 'assembly', 'identity', 'publicKeyToken', 'culture']
    blocks = []
    for b in range(count):
        lines = []
        size = 0
        while size < CHUNK:
            kind = rng.random()
            if kind < 0.4:
                line = '<file name="%s_%d.dll" version="10.0.%d.%d" hash="%032x"/>' % (
                    rng.choice(words), rng.randrange(1000), rng.randrange(30000), rng.randrange(5000),
                    rng.getrandbits(128))
            elif kind < 0.7:
                line = '2024-01-%02d %02d:%02d:%02d, Info CBS %s' % (
                    rng.randrange(1, 29), rng.randrange(24), rng.randrange(60), rng.randrange(60),
                    ' '.join(rng.choice(words) for _ in range(rng.randrange(4, 14))))
            else:
                line = ','.join(str(rng.randrange(100000)) if rng.random() < 0.5 else rng.choice(words)
                                for _ in range(8))
            lines.append(line)
            size += len(line) + 1
        blocks.append(('\n'.join(lines) + '\n').encode()[:CHUNK])
    return blocks


def write_text(path, size, blocks, rng):
    with open(path, 'wb') as f:
        left = size
        while left:
            block = rng.choice(blocks)
            n = min(len(block), left)
            f.write(block[:n])
            left -= n


def metadata(folder, name):
    with open(os.path.join(folder, 'metadata.json'), 'w') as f:
        json.dump({'filename': name, 'sha1': '0' * 40, 'last_updated': '2024-01-09T10:00:00Z'}, f, indent=2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--out', required=True)
    parser.add_argument('--random-mb', type=int, default=1024)
    parser.add_argument('--text-mb', type=int, default=200)
    args = parser.parse_args()
    rng = random.Random(6)

    # Installer sizes as fractions of the set: a few large, several small.
    shares = [0.30, 0.20, 0.15, 0.12, 0.09, 0.07, 0.04, 0.03]
    total = args.random_mb * CHUNK
    for i, share in enumerate(shares):
        folder = os.path.join(args.out, 'random', '1103', str(uuid.UUID(int=rng.getrandbits(128))))
        os.makedirs(folder)
        size = int(total * share) if i < len(shares) - 1 else total - sum(int(total * s) for s in shares[:-1])
        name = 'windows10.0-kb50%05d-x64.msu' % i
        write_random(os.path.join(folder, name), size)
        metadata(folder, name)

    blocks = text_blocks(rng, 8)
    total = args.text_mb * CHUNK
    per_patch = total // 10
    for i in range(10):
        folder = os.path.join(args.out, 'text', '1103', str(uuid.UUID(int=rng.getrandbits(128))))
        os.makedirs(folder)
        write_text(os.path.join(folder, 'payload.xml'), per_patch, blocks, rng)
        metadata(folder, 'payload.xml')


if __name__ == '__main__':
    main()
