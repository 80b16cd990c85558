#!/usr/bin/env python3
"""Writes store_golden.json: expected bytes and values of the quantised
embedding codec and of the novelty sketch's projection and encoding,
computed with the Python 3 standard library as an independent oracle.
Python's `random.Random(n)` seeds MT19937 by init_by_array over the 32-bit
words of n and `random()` is the 53-bit fraction, so the streams come from
the standard library itself.

Run from this folder:  python3 gen_store_golden.py > store_golden.json
The C++ tests read the committed file and check that this script still
writes it.
"""
import hashlib
import json
import math
import random
import struct
import sys

# ---------------------------------------------------------------- codec

MAGIC = b"TQ1"


def next_pow2(n):
    p = 1
    while p < n:
        p <<= 1
    return p


def signs(n, seed):
    rng = random.Random(seed)
    return [1.0 if rng.random() < 0.5 else -1.0 for _ in range(n)]


def wht(a):
    n = len(a)
    h = 1
    while h < n:
        for i in range(0, n, 2 * h):
            for j in range(i, i + h):
                x, y = a[j], a[j + h]
                a[j], a[j + h] = x + y, x - y
        h *= 2


def rotate(vec, sg):
    a = [v * s for v, s in zip(vec, sg)]
    wht(a)
    s = 1.0 / math.sqrt(len(a))
    return [x * s for x in a]


def irotate(r, sg):
    a = list(r)
    wht(a)
    s = 1.0 / math.sqrt(len(a))
    return [(x * s) * g for x, g in zip(a, sg)]


def pack(codes, bits):
    mask = (1 << bits) - 1
    out = bytearray()
    acc = nbits = 0
    for c in codes:
        acc |= (c & mask) << nbits
        nbits += bits
        while nbits >= 8:
            out.append(acc & 255)
            acc >>= 8
            nbits -= 8
    if nbits > 0:
        out.append(acc & 255)
    return bytes(out)


def unpack(data, bits, count):
    mask = (1 << bits) - 1
    out = []
    acc = nbits = idx = 0
    for _ in range(count):
        while nbits < bits:
            acc |= data[idx] << nbits
            idx += 1
            nbits += 8
        out.append(acc & mask)
        acc >>= bits
        nbits -= bits
    return out


def quantize(vec, bits=4, seed=0):
    v = [float(x) for x in vec]
    dim = len(v)
    pad = next_pow2(dim) if dim > 0 else 1
    sb = seed & 255
    norm = 0.0
    for x in v:
        norm += x * x
    norm = math.sqrt(norm)
    head = MAGIC + struct.pack("<BBHH", bits, sb, dim, pad)
    if norm == 0.0:
        return head + struct.pack("<ff", 0.0, 1.0)
    r = rotate(v + [0.0] * (pad - dim), signs(pad, sb))
    levels = (1 << bits) - 1
    half = levels / 2.0
    scale = max(abs(x) for x in r)
    if scale == 0.0:
        scale = 1.0
    codes = [min(levels, max(0, round((x / scale) * half + half))) for x in r]
    return head + struct.pack("<ff", norm, scale) + pack(codes, bits)


def dequantize(blob):
    bits, seed, dim, pad = struct.unpack_from("<BBHH", blob, 3)
    norm, scale = struct.unpack_from("<ff", blob, 9)
    if norm == 0.0:
        return [0.0] * dim
    levels = (1 << bits) - 1
    half = levels / 2.0
    codes = unpack(blob[17:], bits, pad)
    r = [((c - half) / half) * scale for c in codes]
    return irotate(r, signs(pad, seed))[:dim]


def bits_hex(x):
    return struct.pack(">d", x).hex()


def codec_case(name, vec, bits=4, seed=0):
    blob = quantize(vec, bits, seed)
    return {
        "name": name,
        "vec": vec,
        "bits": bits,
        "seed": seed,
        "blob": blob.hex(),
        "decoded": [bits_hex(x) for x in dequantize(blob)],
    }


def codec_cases():
    rng = random.Random(20261217)
    r768 = [rng.uniform(-1.0, 1.0) for _ in range(768)]
    r5 = [rng.gauss(0.0, 3.0) for _ in range(5)]
    r33 = [rng.uniform(-100.0, 100.0) for _ in range(33)]
    return [
        codec_case("worked_123", [1.0, 2.0, 3.0]),
        codec_case("pair_34", [3.0, 4.0]),
        codec_case("zero_768", [0.0] * 768),
        codec_case("empty", []),
        codec_case("one_half", [0.5]),
        codec_case("minus_three", [-3.0]),
        codec_case("one_tenth", [0.1]),
        codec_case("vanishing_norm", [1e-46]),
        codec_case("seed_1", [1.0, 2.0, 3.0], seed=1),
        codec_case("seed_256", [1.0, 2.0, 3.0], seed=256),
        codec_case("seed_minus_1", [1.0, 2.0, 3.0], seed=-1),
        codec_case("gauss_5_bits_3", r5, bits=3),
        codec_case("uniform_33_bits_8", r33, bits=8, seed=7),
        codec_case("uniform_33_bits_12", r33, bits=12, seed=200),
        codec_case("uniform_768", r768),
    ]


# ---------------------------------------------------------------- sketch


def projection_rng(seed, embed_dim, dim, k):
    text = "-".join(str(x) for x in (seed, embed_dim, dim, k)).encode("utf-8")
    b = text + hashlib.sha512(text).digest()
    return random.Random(int.from_bytes(b, "big")), text.decode()


def projection(seed, embed_dim, dim, k):
    rng, _ = projection_rng(seed, embed_dim, dim, k)
    n = embed_dim * k
    idx = [rng.randrange(dim) for _ in range(n)]
    sg = [1 if rng.random() >= 0.5 else -1 for _ in range(n)]
    return idx, sg


def encode_hv(embedding, dim, k, seed):
    idx, sg = projection(seed, len(embedding), dim, k)
    acc = [0.0] * dim
    p = 0
    for v in embedding:
        for _ in range(k):
            acc[idx[p]] += sg[p] * v
            p += 1
    return [1 if a >= 0.0 else -1 for a in acc]


def sketch_cases():
    rng, _ = projection_rng(0, 768, 4096, 4)
    first = [rng.getrandbits(32) for _ in range(4)]
    idx, sg = projection(0, 768, 4096, 4)
    widx, wsg = projection(0, 3, 8, 2)
    emb_rng = random.Random(99)
    e768 = [emb_rng.gauss(0.0, 1.0) for _ in range(768)]
    e768b = [x + emb_rng.gauss(0.0, 0.3) for x in e768]
    hv = encode_hv(e768, 4096, 4, 0)
    hvb = encode_hv(e768b, 4096, 4, 0)
    agree = sum(1 for a, b in zip(hv, hvb) if a == b)
    return {
        "default_first_outputs": first,
        "default_indices_head": idx[:8],
        "default_signs_head": sg[:8],
        "default_indices_sum": sum(idx),
        "default_signs_sum": sum(sg),
        "worked_indices": widx,
        "worked_signs": wsg,
        "worked_hv": encode_hv([0.5, -0.25, 0.0], 8, 2, 0),
        "worked_hv_negated": encode_hv([-0.5, 0.25, -0.0], 8, 2, 0),
        "seed_minus_5_indices_head": projection(-5, 16, 100, 3)[0][:12],
        "embedding_768": e768,
        "hv_768": "".join("+" if x > 0 else "-" for x in hv),
        "embedding_768_near": e768b,
        "hv_768_near_agreement": agree,
    }


def main():
    golden = {
        "signs_seed_0": signs(16, 0),
        "signs_seed_1": signs(16, 1),
        "pack": [
            {"codes": [1, 2, 3, 4, 5, 6, 7, 0], "bits": 3, "bytes": pack([1, 2, 3, 4, 5, 6, 7, 0], 3).hex()},
            {"codes": [1, 2, 3], "bits": 4, "bytes": pack([1, 2, 3], 4).hex()},
            {"codes": [1000, 4095, 0, 77, 2048], "bits": 12, "bytes": pack([1000, 4095, 0, 77, 2048], 12).hex()},
            {"codes": [1, 0, 1, 1, 0, 0, 1, 0, 1], "bits": 1, "bytes": pack([1, 0, 1, 1, 0, 0, 1, 0, 1], 1).hex()},
        ],
        "codec": codec_cases(),
        "sketch": sketch_cases(),
    }
    json.dump(golden, sys.stdout, indent=1, sort_keys=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
